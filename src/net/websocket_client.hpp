#pragma once
// A small blocking WebSocket client for ws:// and wss:// feeds: connect, wait
// for messages, close. One thread uses one client. The transport stays in the
// .cpp, so only that file compiles the WebSocket and TLS machinery.
//
// wss connections verify the server's certificate against the system's trust
// store (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR can
// redirect) and check that it names the host of the address.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumidrel::net {

// An address split the way the connection uses it. Addresses with a user part,
// white space, control characters, backslashes or percent signs in the host
// are not taken: the host that is checked must be the host that is reached.
struct WebSocketUrl {
  bool secure = false;  // wss
  std::string host;     // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};
// Only the schemes ws and wss (any case); nothing for anything else.
std::optional<WebSocketUrl> parse_websocket_url(std::string_view url);

// Largest message accepted; a bigger one fails the connection.
inline constexpr std::size_t WEBSOCKET_MAX_MESSAGE_BYTES = 1 << 20;

// The connection could not be made, or broke, or the server closed it.
class WebSocketError : public std::runtime_error {
 public:
  WebSocketError(const std::string& message, bool timed_out = false)
      : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_;
};

// The server answered the WebSocket handshake with an HTTP status other than
// 101 (a relay refusing the key, or not knowing the path).
class WebSocketHandshakeError : public WebSocketError {
 public:
  WebSocketHandshakeError(const std::string& message, int status) : WebSocketError(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebSocketMessage {
  std::string data;
  bool binary = false;  // a binary frame: bytes, not necessarily UTF-8
};

class WebSocketClient {
 public:
  WebSocketClient();
  // Closes the connection if it is still open.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Resolves, connects, does the TLS handshake for wss and the WebSocket
  // handshake, all within the timeout. Throws WebSocketError (timed_out set
  // when the time ran out), also for an address parse_websocket_url refuses.
  // A client connects once.
  void connect(std::string_view url, std::chrono::milliseconds timeout);
  // The same with header lines added to the handshake request and another
  // bound on the size of one message. A handshake answered with an HTTP
  // status throws WebSocketHandshakeError.
  void connect(std::string_view url, std::chrono::milliseconds timeout, const WebSocketHeaders& headers,
               std::size_t max_message_bytes);

  // Sends one text frame within the timeout; throws WebSocketError when the
  // connection broke (the client is closed then) or the time ran out.
  void send_text(std::string_view text, std::chrono::milliseconds timeout);

  // The next message, or nothing when none arrived within the timeout. A
  // time-out is no failure: the connection stays open and the next call goes
  // on waiting for the same message. Throws WebSocketError when the
  // connection broke or the server closed it; the client is closed then.
  std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout);

  // Sends a close frame and waits for the server's (at most as long as the
  // connect was allowed), then drops the connection. Does nothing when closed.
  void close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumidrel::net
