// The real server, with the whole application, on a loopback port: each input
// is the body of a multipart POST to "/api/upload" and to "/api/upload_batch"
// from a signed-in client, sent over a socket and parsed by the server's own
// form reader. Every request must get a reply with a status inside 100..599
// and no 500, and the server must go on answering "/api/status".
//
// An input's first line is the form's boundary (an empty line: a fixed one);
// the rest is the body, sent exactly as it is with its exact length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "api/frame/server.hpp"
#include "fuzz/app_fixture.hpp"

namespace api = lumidrel::api;
namespace fuzzing = lumidrel::fuzzing;

namespace {

// Longer than any one upload takes here, shorter than libFuzzer's -timeout,
// so a request the server never answers is reported as that.
constexpr int REPLY_WAIT_SECONDS = 8;
constexpr std::size_t STATUS_CHECK_EVERY = 100;
constexpr const char* FIXED_BOUNDARY = "----fuzzform";

int port = 0;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends one request and reads the whole reply (the request asks the server
// to close afterwards). The server may stop reading early and close, for
// example after refusing a form; what it answered still counts.
std::string exchange(const std::string& request) {
  Socket s;
  if (s.fd() < 0) fuzzing::finding("no socket");
  timeval wait{REPLY_WAIT_SECONDS, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Closed with a reset once the reply is in, so the server's end does not
  // wait out TIME_WAIT: without reuse of such ports (net.ipv4.tcp_tw_reuse)
  // a few hundred exchanges a second would use up the ephemeral ports.
  linger reset{1, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    // libFuzzer's timer signal broke the wait, not the connection, which is
    // still being made: wait for it and read how it ended.
    pollfd ready{s.fd(), POLLOUT, 0};
    while ((rc = ::poll(&ready, 1, REPLY_WAIT_SECONDS * 1000)) < 0 && errno == EINTR) {
    }
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (rc == 1) ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    rc = error == 0 ? 0 : -1;
    errno = error;
  }
  if (rc != 0) fuzzing::finding(std::string("the server no longer accepts connections: ") + std::strerror(errno));
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      fuzzing::finding("no reply within " + std::to_string(REPLY_WAIT_SECONDS) + " s");
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

int status_of(const std::string& reply) {
  // "HTTP/1.1 200 OK"
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12 || reply[8] != ' ') return -1;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return -1;
    status = status * 10 + (reply[i] - '0');
  }
  return status;
}

std::string head(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: " + fuzzing::fuzz_app().signed_in_cookie + "\r\nConnection: close\r\n";
}

void check_status_route() {
  const std::string reply = exchange(head("GET", "/api/status") + "\r\n");
  if (status_of(reply) != 200 || reply.find("\"verified\":true") == std::string::npos)
    fuzzing::finding("/api/status no longer answers: " + reply.substr(0, 200));
}

std::size_t runs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both live until the process ends: the server thread serves to the last
  // input and nothing joins it from an exit handler.
  auto* server = new api::HttpServer();
  port = server->bind_loopback(0);
  if (port <= 0) fuzzing::finding("cannot listen on the loopback interface");
  auto& fixture = fuzzing::fuzz_app(port);
  server->mount(*fixture.ctx->api);
  std::thread([server] { server->listen(); }).detach();
  check_status_route();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& fixture = fuzzing::fuzz_app();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  std::string boundary(input.substr(0, line_end));
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  // A line break inside a header value would start another header.
  std::erase(boundary, '\r');
  if (boundary.empty()) boundary = FIXED_BOUNDARY;

  for (const char* path : {"/api/upload", "/api/upload_batch"}) {
    fixture.last_unhandled.clear();
    const std::string request = head("POST", path) + "Content-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    const std::string reply = exchange(request);
    const int status = status_of(reply);
    // For looking at what a corpus reaches: LUMIDREL_FUZZ_SHOW=1 prints each reply's body.
    static const bool show = std::getenv("LUMIDREL_FUZZ_SHOW") != nullptr;
    if (show) std::fprintf(stderr, "%s -> %d %.300s\n", path, status, reply.substr(reply.find("\r\n\r\n") + 4).c_str());
    if (status < 100 || status > 599)
      fuzzing::finding(std::string("no proper reply to ") + path + ": " + reply.substr(0, 200));
    if (status == 500)
      fuzzing::finding(std::string("500 for ") + path + ": " +
                       (fixture.last_unhandled.empty() ? reply.substr(0, 400) : fixture.last_unhandled));
  }

  if (++runs % STATUS_CHECK_EVERY == 0) check_status_route();
  if (runs % 1000 == 0) fuzzing::prune_uploads(fixture);
  return 0;
}
