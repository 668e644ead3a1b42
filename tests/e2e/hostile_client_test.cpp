// The installed server against clients that do not play nice. It listens on
// 127.0.0.1, so every local program and every web page the user visits can
// send it requests: whatever they send, it stays up, small and responsive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_runninghub.hpp"
#include "support/page_session.hpp"
#include "support/server_process.hpp"

namespace lumidrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "admin";
constexpr const char* kPassword = "Hostile-Test-Secret-9";

// A server with a local seed account and no administration server, so signing
// in needs nothing from outside.
ServerProcess::Options local_options() {
  ServerProcess::Options opts;
  opts.env["ADMIN_SERVER_URL"] = "";
  opts.env["SEED_ACCOUNT"] = kAccount;
  opts.env["SEED_PASSWORD"] = kPassword;
  return opts;
}

// Peak and current resident size of a process, in MiB (from /proc).
double proc_status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return -1;
}

// ---- raw connections -----------------------------------------------------------------

class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A send that the server stops reading ends instead of blocking the test.
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  bool connected() const { return fd_ >= 0; }
  // False once the server has closed its side (or refused more data).
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  // Everything the server sends until it closes or goes quiet for timeout_ms.
  std::string read_reply(int timeout_ms = 10000) {
    std::string out;
    char buf[8192];
    while (readable(timeout_ms)) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (reply_complete(out)) break;
    }
    return out;
  }

 private:
  static bool reply_complete(const std::string& text) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto at = text.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    auto length = std::stoul(text.substr(at + 16));
    return text.size() >= end + 4 + length;
  }
  int fd_ = -1;
};

int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(reply.substr(9, 3));
}

json body_of(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? json() : json::parse(reply.substr(end + 4), nullptr, false);
}

std::string request_head(int port, const std::string& path, const std::string& extra_headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers + "\r\n";
}

// Sends a body of `total` bytes in 1 MiB pieces while the server lets it, and
// returns the server's reply. With `chunked`, the body goes as chunks.
std::string push_large_body(int port, const std::string& path, std::size_t total, bool chunked) {
  Socket s(port);
  if (!s.connected()) return {};
  std::string head = chunked ? "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                             : "Content-Type: application/json\r\nContent-Length: " + std::to_string(total) + "\r\n";
  if (!s.send_all(request_head(port, path, head))) return {};
  const std::string piece(1 << 20, ' ');
  const std::string chunk_head = "100000\r\n";  // 1 MiB in hexadecimal
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    if (s.readable(0)) break;  // the server answered early
    bool ok = chunked ? s.send_all(chunk_head) && s.send_all(piece) && s.send_all("\r\n") : s.send_all(piece);
    if (!ok) break;
  }
  if (chunked) s.send_all("0\r\n\r\n");
  return s.read_reply();
}

std::pair<int, json> post_json(int port, const std::string& path, const json& body, const std::string& cookie = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  httplib::Headers headers;
  if (!cookie.empty()) headers.emplace("Cookie", cookie);
  auto res = cli.Post(path.c_str(), headers, body.dump(), "application/json");
  if (!res) return {0, json()};
  return {res->status, json::parse(res->body, nullptr, false)};
}

bool status_answers(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/api/status");
  return res && res->status == 200;
}

// ---- the attacks that used to work -----------------------------------------------------

TEST(HostileClients, AnOverlongAddressIsRefusedAndTheServerLivesOn) {
  ServerProcess server(local_options());
  auto [status, body] =
      post_json(server.port(), "/api/send_password_reset_code", {{"email", std::string(300000, 'a') + "@example.com"}});
  EXPECT_EQ(status, 400) << body;
  EXPECT_TRUE(status_answers(server.port()));
}

TEST(HostileClients, HugeBodiesAreRefusedUnreadAndMemoryStaysFlat) {
  ServerProcess server(local_options());
  const std::size_t total = 200u << 20;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    auto reply = push_large_body(server.port(), "/api/login", total, chunked);
    EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 300);
    EXPECT_TRUE(body_of(reply).contains("error")) << reply.substr(0, 300);
  }
  EXPECT_TRUE(status_answers(server.port()));
  EXPECT_LT(proc_status_mib(server.pid(), "VmHWM"), 100.0);
}

TEST(HostileClients, AForeignPageCannotUseTheCredentialRoutes) {
  ServerProcess server(local_options());
  const std::string credentials = json{{"account", kAccount}, {"password", kPassword}}.dump();
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string origin;
    const char* content_type;
    int status;
  };
  for (const Case& c : {Case{"foreign origin, form-like type", "http://evil.example", "text/plain", 403},
                        Case{"foreign origin, JSON", "http://evil.example", "application/json", 403},
                        Case{"another local port", "http://127.0.0.1:1", "text/plain", 403},
                        Case{"our page, but not JSON", page, "text/plain", 400}}) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/login", "/api/send_password_reset_code", "/api/register"}) {
      Socket s(server.port());
      ASSERT_TRUE(s.connected());
      ASSERT_TRUE(s.send_all(request_head(server.port(), path,
                                          "Origin: " + c.origin + "\r\nContent-Type: " + c.content_type +
                                              "\r\nContent-Length: " + std::to_string(credentials.size()) + "\r\n") +
                             credentials));
      auto reply = s.read_reply();
      EXPECT_EQ(status_of(reply), c.status) << path << "\n" << reply.substr(0, 300);
      EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << path << ": no session for this request";
      EXPECT_TRUE(body_of(reply).contains("error")) << path;
    }
  }
  // The page itself still signs in.
  auto [status, body] = post_json(server.port(), "/api/login", {{"account", kAccount}, {"password", kPassword}});
  EXPECT_EQ(status, 200) << body;
}

// ---- load ------------------------------------------------------------------------------

TEST(HostileClients, StatusStaysQuickWhileIdleConnectionsAndAHugeBodyPile_up) {
  ServerProcess server(local_options());
  std::vector<Socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().connected()) << "connection " << i;
  }
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    Socket s(server.port());
    if (!s.send_all(request_head(server.port(), "/api/login",
                                 "Content-Type: application/json\r\nContent-Length: 1073741824\r\n")))
      return;
    const std::string piece(1 << 20, ' ');
    for (int i = 0; i < 1024 && !done && !s.readable(0); ++i)
      if (!s.send_all(piece)) break;
  });

  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    ASSERT_TRUE(status_answers(server.port())) << "request " << i;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  pusher.join();
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 100.0) << "median of " << ms.size() << " status requests";
  EXPECT_LT(ms.back(), 1000.0) << "slowest status request";
}

// A 1 × 1 PNG, the smallest picture the upload route stores.
const std::string& tiny_png() {
  static const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00"
      "\x00\x90\x77\x53\xde\x00"
      "\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49"
      "\x45\x4e\x44\xae\x42\x60\x82",
      69);
  return png;
}

// Fifty clients, half of their requests status polls and half uploads, get
// every answer, and the server's resident size does not grow with the number
// of requests it has answered. Growth is measured per request, not per second:
// the size is read once a warm-up of requests has brought the thread pool,
// the allocator's arenas and the caches to their working size, and again
// after a fixed number of further requests, so whatever a request leaves
// behind is multiplied by that number however fast this machine is.
TEST(HostileClients, FiftyClientsGetEveryAnswerAndTheServerDoesNotGrowWithTheRequests) {
  auto opts = local_options();
  opts.env["DISABLE_RATE_LIMIT"] = "1";
  ServerProcess server(opts);

  httplib::Client signer("127.0.0.1", server.port());
  auto signed_in =
      signer.Post("/api/login", json{{"account", kAccount}, {"password", kPassword}}.dump(), "application/json");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  auto set_cookie = signed_in->get_header_value("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::mutex first_failure_mu;
  std::string first_failure;
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_keep_alive(true);
      cli.set_read_timeout(30, 0);
      httplib::Headers headers{{"Cookie", cookie}};
      for (long i = 0; !stop; ++i) {
        httplib::MultipartFormDataItems items{{"file", tiny_png(), "dot.png", "image/png"}};
        auto res = (i + c) % 2 == 0 ? cli.Get("/api/status", headers) : cli.Post("/api/upload", headers, items);
        if (res && res->status == 200) {
          ++answered;
          continue;
        }
        ++failed;
        std::lock_guard lk(first_failure_mu);
        if (first_failure.empty())
          first_failure =
              res ? std::to_string(res->status) + " " + res->body : "no answer: " + httplib::to_string(res.error());
        first_failure += (i + c) % 2 == 0 ? " (status)" : " (upload)";
      }
    });
  }
  // A kibibyte left behind per request (an upload's body, a connection's
  // buffers) adds some 12 MiB over the measured requests; the allowance is
  // half of that.
  constexpr long kWarmUp = 4000, kMeasured = 12000;
  constexpr double kAllowedGrowthMiB = 6.0;
  const auto deadline = Clock::now() + 60s;  // a server that stops answering fails, it does not hang
  auto wait_for_answers = [&](long count) {
    while (answered < count && failed == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return answered >= count;
  };
  const auto started = Clock::now();
  const bool warmed_up = wait_for_answers(kWarmUp);
  const double settled = proc_status_mib(server.pid(), "VmRSS");
  const long answered_at_settled = answered;
  const bool measured = warmed_up && wait_for_answers(answered_at_settled + kMeasured);
  const double at_end = proc_status_mib(server.pid(), "VmRSS");
  const long answered_in_between = answered - answered_at_settled;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_EQ(failed.load(), 0) << answered.load() << " answered; first failure: " << first_failure;
  ASSERT_TRUE(measured) << "only " << answered.load() << " requests answered in " << seconds << " s";
  EXPECT_TRUE(status_answers(server.port()));
  EXPECT_LT(at_end - settled, kAllowedGrowthMiB)
      << "resident size went from " << settled << " to " << at_end << " MiB over " << answered_in_between
      << " requests (" << (at_end - settled) * 1024 * 1024 / static_cast<double>(answered_in_between)
      << " bytes each); " << answered.load() << " requests in " << seconds << " s";
  EXPECT_EQ(server.stop(), 0);
}

// A result download that never ends (a broken service or CDN streaming
// gigabytes) is cut off at the download cap: the server streams it to disk,
// stays small, answers everyone else, and the user learns which paid task
// it was. The fake makes its 3 GB piece by piece and holds none of it.
TEST(HostileClients, AResultOfGigabytesIsCutOffAndTheServerStaysSmall) {
  const std::string key = "rh-hostile-5e4d3c2b1a09f8e7d6c5";
  fakes::FakeRunningHub rh;
  ASSERT_TRUE(rh.start());
  rh.add_key(key, 100);
  fakes::TaskScript script;
  script.task_id = "1912345678901234567";
  script.steps = {{"SUCCESS"}};
  script.result_stream_bytes = 3ull << 30;
  script.result_stream_chunked = true;  // no length to refuse up front: the count must stop it
  rh.queue_task(script);

  auto opts = local_options();
  opts.env["LUMIDREL_RH_BASE"] = rh.url();
  opts.env["LUMIDREL_TIME_SCALE"] = "0.02";
  opts.env["DISABLE_RATE_LIMIT"] = "1";
  ServerProcess server(opts);
  PageSession page(server.port(), kAccount, kPassword);
  ASSERT_EQ(page.post("/api/rh-keys", {{"api_key", key}}).first, 200);
  httplib::MultipartFormDataItems form{{"file", tiny_png(), "dot.png", "image/png"}};
  auto uploaded = page.post_form("/api/upload", form);
  ASSERT_EQ(uploaded.first, 200) << uploaded.second;

  auto [status, answer] = page.post("/api/process", {{"tool", "hd_backup"}, {"filename", uploaded.second["filename"]}});
  EXPECT_EQ(status, 500) << answer;
  const std::string error = answer.value("error", "");
  EXPECT_NE(error.find("结果文件过大"), std::string::npos) << error;
  EXPECT_NE(error.find(*script.task_id), std::string::npos) << "the paid task is named: " << error;
  EXPECT_EQ(rh.count(fakes::FakeRunningHub::file_path(*script.task_id)), 1u) << "not fetched again";

  const double peak = proc_status_mib(server.pid(), "VmHWM");
  RecordProperty("server_peak_resident_mib", std::to_string(peak));
  EXPECT_LT(peak, 150.0);
  EXPECT_TRUE(status_answers(server.port()));
  // Nothing of it stays in the upload folder.
  for (const auto& entry : std::filesystem::directory_iterator(server.base_dir() / "uploads"))
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path().filename();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace lumidrel::testing
