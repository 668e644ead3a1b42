// hash_password against Python's hashlib.pbkdf2_hmac doing the same work: a fresh
// 16-byte salt, PBKDF2-HMAC-SHA256 with 100000 iterations and a 32-byte key, and
// the "{iterations}:{salt}:{key}" text. Both run side by side in one run (random
// interleaving of repetitions); Python times each call itself, so its start-up
// and the pipe are not counted. Prints the medians and their ratio at the end.
//
// Usage: bench_password_hash [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/passwords.hpp"

namespace {

constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kPython = "/usr/bin/python3";

const char* kPythonLoop =
    "import sys, os, time, base64, hashlib\n"
    "pw = sys.argv[1].encode('utf-8')\n"
    "for _ in sys.stdin:\n"
    "    t = time.perf_counter()\n"
    "    c = time.thread_time()\n"
    "    salt = os.urandom(16)\n"
    "    dk = hashlib.pbkdf2_hmac('sha256', pw, salt, int(sys.argv[2]), 32)\n"
    "    text = '%s:%s:%s' % (sys.argv[2], base64.b64encode(salt).decode(), base64.b64encode(dk).decode())\n"
    "    cpu = time.thread_time() - c\n"
    "    elapsed = time.perf_counter() - t\n"
    "    sys.stdout.write('%.9f %.9f\\n' % (elapsed, cpu))\n"
    "    sys.stdout.flush()\n";

// One Python process kept for the whole run; each request line runs one hash.
class PythonPeer {
 public:
  PythonPeer() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    auto iterations = std::to_string(lumidrel::security::PASSWORD_HASH_ITERATIONS);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(kPython, kPython, "-c", kPythonLoop, kPassword, iterations.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~PythonPeer() {
    std::fclose(in_);  // end of input ends the loop
    std::fclose(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  struct Timing {
    double wall_seconds = 0;
    double cpu_seconds = 0;
  };
  // What Python spent on one hash, by the clock and on the CPU.
  Timing hash_once() {
    std::fputs("\n", in_);
    std::fflush(in_);
    Timing t;
    if (std::fscanf(out_, "%lf %lf", &t.wall_seconds, &t.cpu_seconds) != 2)
      throw std::runtime_error("python peer stopped answering");
    return t;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

PythonPeer& python_peer() {
  static PythonPeer peer;
  return peer;
}

void BM_hash_password(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lumidrel::security::hash_password(kPassword));
}

void BM_python_pbkdf2_hmac(benchmark::State& state) {
  auto& peer = python_peer();
  double cpu_ms = 0;
  for (auto _ : state) {
    auto t = peer.hash_once();
    state.SetIterationTime(t.wall_seconds);
    cpu_ms += t.cpu_seconds * 1e3;
  }
  // Python's own CPU time, since the manual time above is by the clock.
  state.counters["python_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_hash_password)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(15);
BENCHMARK(BM_python_pbkdf2_hmac)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(15)->UseManualTime();

// The usual console table, and the medians kept for the closing comparison.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& r : reports) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto& m = medians_[r.run_name.function_name];
      m.wall_ms = r.GetAdjustedRealTime();
      auto cpu = r.counters.find("python_cpu_ms");
      m.cpu_ms = cpu != r.counters.end() ? cpu->second.value : r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(reports);
  }
  void print_comparison() const {
    auto ours = medians_.find("BM_hash_password");
    auto python = medians_.find("BM_python_pbkdf2_hmac");
    if (ours == medians_.end() || python == medians_.end()) return;
    std::printf("\n%-28s %14s %14s\n", "median per hash", "wall (ms)", "CPU (ms)");
    std::printf("%-28s %14.2f %14.2f\n", "hash_password", ours->second.wall_ms, ours->second.cpu_ms);
    std::printf("%-28s %14.2f %14.2f\n", "Python hashlib.pbkdf2_hmac", python->second.wall_ms, python->second.cpu_ms);
    std::printf("%-28s %14.3f %14.3f\n", "ratio ours / Python", ours->second.wall_ms / python->second.wall_ms,
                ours->second.cpu_ms / python->second.cpu_ms);
  }

 private:
  struct Medians {
    double wall_ms = 0;
    double cpu_ms = 0;
  };
  std::map<std::string, Medians> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleave the repetitions of both so drift on a shared machine hits both
  // alike; flags given on the command line come later and win.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_comparison();
  return 0;
}
