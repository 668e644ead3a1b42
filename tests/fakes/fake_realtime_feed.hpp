#pragma once
// A stand-in for RunningHub's realtime progress feed: a WebSocket server on
// 127.0.0.1 (plain, or TLS with a certificate the test provides) whose every
// accepted connection follows a script: send messages, pause, wait for the
// test, close or drop the connection, or never answer the handshake at all.
// It records what it accepted, so tests can count reconnects.
//
//   FakeRealtimeFeed feed;
//   feed.start();
//   feed.queue_connection({.steps = {FeedStep::json({{"percent", 30}}), FeedStep::close()}});
//   ... connect to feed.url("/ws/task-1") ...
//
// Scripts are taken one per connection in order; once they run out, the
// default script (set_default_connection; at first: stay open and silent)
// serves. After its last step a connection stays open, reading (so it answers
// the client's close frame), until the client or stop() ends it.
//
// Everything runs on one I/O thread of the fake's own; the calls below may
// come from any thread.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumidrel::fakes {

struct FeedStep {
  enum class Kind { Text, Binary, Pause, WaitRelease, Close, Drop };
  Kind kind = Kind::Text;
  std::string data;
  std::chrono::milliseconds pause{0};

  static FeedStep text(std::string t) { return {Kind::Text, std::move(t), {}}; }
  static FeedStep json(const nlohmann::json& j) { return {Kind::Text, j.dump(), {}}; }
  static FeedStep binary(std::string bytes) { return {Kind::Binary, std::move(bytes), {}}; }
  static FeedStep wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  // Waits until release() has been called at least n times in all, where n
  // counts this connection's wait_release steps so far (this one included).
  static FeedStep wait_release() { return {Kind::WaitRelease, {}, {}}; }
  static FeedStep close() { return {Kind::Close, {}, {}}; }  // a close frame, code 1000
  static FeedStep drop() { return {Kind::Drop, {}, {}}; }    // the TCP connection, without a close frame
};

struct FeedConnectionScript {
  // false: the TCP connection is accepted and then left without an answer to
  // the handshake (a feed that hangs while connecting).
  bool handshake = true;
  // Non-zero: the handshake is answered with this HTTP status (and a JSON
  // error body) instead of an upgrade.
  int refuse_status = 0;
  std::vector<FeedStep> steps = {};
};

class FakeRealtimeFeed {
 public:
  struct Tls {
    std::string certificate_pem;
    std::string private_key_pem;
  };
  // A self-signed certificate and its key for `subject_alt_name` in OpenSSL's
  // notation ("DNS:localhost", "IP:127.0.0.1"). Put the certificate in a file
  // that SSL_CERT_FILE names to make clients trust it.
  static Tls self_signed(const std::string& subject_alt_name);

  FakeRealtimeFeed();
  ~FakeRealtimeFeed();
  FakeRealtimeFeed(const FakeRealtimeFeed&) = delete;
  FakeRealtimeFeed& operator=(const FakeRealtimeFeed&) = delete;

  // Listens on a free port of 127.0.0.1; with tls, speaks wss. False when
  // binding failed.
  bool start(std::optional<Tls> tls = std::nullopt);
  // Ends every connection and the I/O thread.
  void stop();
  int port() const { return port_; }
  // "ws://127.0.0.1:<port>" (or wss) followed by path.
  std::string url(std::string_view path = "/ws") const;

  void queue_connection(FeedConnectionScript script);
  void set_default_connection(FeedConnectionScript script);
  void release();

  // ---- what it saw ----
  std::size_t tcp_connections() const;       // TCP connections accepted
  std::size_t accepted() const;              // WebSocket handshakes completed
  std::vector<std::string> targets() const;  // request targets of those handshakes, in order
  // Header lines of every handshake request (names in lower case), in order.
  std::vector<std::map<std::string, std::string>> handshake_headers() const;
  std::vector<std::string> received() const;  // messages the clients sent, in order
  std::size_t messages_sent() const;
  std::size_t client_closes() const;  // connections the client ended (close frame or EOF)
  std::size_t open_connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace lumidrel::fakes
