// Start-up benchmark: time from exec of `lumidrel --server-only` to the first
// 200 from "/api/status", and the resident memory once it idles.
// Usage: bench_startup [runs] [build_dir]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

// Returns the number on the VmRSS line in KiB; stol skips the blanks after the prefix and stops at
// " kB". Gives -1 when the file cannot be read or has no such line.
static long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int main(int argc, char** argv) {
  // With an odd run count such as the default 21, index size/2 is the single middle sample.
  int runs = argc > 1 ? std::stoi(argv[1]) : 21;
  fs::path build = argc > 2 ? fs::path(argv[2]) : fs::path(LUMIDREL_BUILD_DIR_DEFAULT);
  char tmpl[] = "/tmp/lumidrel-bench-XXXXXX";
  // The binary and whichever resource folders exist are copied into a fresh mkdtemp directory,
  // which is removed after all runs.
  fs::path dir = mkdtemp(tmpl);
  fs::copy_file(build / "lumidrel", dir / "lumidrel");
  for (const char* sub : {"templates", "static", "runninghub_workflows"})
    if (fs::exists(build / sub)) fs::copy(build / sub, dir / sub, fs::copy_options::recursive);
  const int port = 5731;
  std::string port_env = "LUMIDREL_PORT=" + std::to_string(port);
  std::string exe = (dir / "lumidrel").string();

  std::vector<double> ms;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    // The clock starts before fork, so each sample includes fork, exec and the server's start-up.
    auto t0 = clk::now();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // putenv keeps a pointer into port_env, which is still alive in the child's copy of memory.
      // _exit(127) runs only if execl failed.
      putenv(port_env.data());
      execl(exe.c_str(), exe.c_str(), "--server-only", nullptr);
      _exit(127);
    }
    httplib::Client cli("127.0.0.1", port);
    // Each attempt gets a 100 ms connect timeout and failed attempts are 0.5 ms apart; polling
    // gives up 10 s after t0.
    cli.set_connection_timeout(0, 100000);
    bool ok = false;
    while (clk::now() - t0 < std::chrono::seconds(10)) {
      if (auto r = cli.Get("/api/status"); r && r->status == 200) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto t1 = clk::now();
    if (!ok) {
      std::fprintf(stderr, "run %d: server not ready\n", i);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // The server idles 300 ms before its memory is read, and it is reaped before the next run
    // reuses the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss.push_back(rss_kib(pid));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
  // Both lists are sorted separately, so the median memory may come from a different run than the
  // median time.
  std::sort(ms.begin(), ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf("runs: %d\n", runs);
  std::printf("exec -> first 200 from /api/status: median %.1f ms (min %.1f, max %.1f)\n", ms[ms.size() / 2],
              ms.front(), ms.back());
  std::printf("idle resident memory: median %.1f MiB\n", rss[rss.size() / 2] / 1024.0);
  return 0;
}
