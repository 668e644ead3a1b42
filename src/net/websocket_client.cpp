/*
 * Parses ws and wss addresses and runs a blocking WebSocket client on Boost.Beast with a private
 * io_context. Each call starts one asynchronous operation whose handler raises a flag, then pumps
 * the io_context through run_until until that flag rises or a deadline passes. connect resolves
 * the host, opens TCP, does TLS with certificate host checks for wss, then the WebSocket upgrade.
 * receive keeps one read pending across time-outs. Every failure goes through fail, which drains
 * outstanding handlers and drops the streams before throwing, so the client is closed afterwards.
 */
#include "net/websocket_client.hpp"

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

#include "core/text.hpp"

namespace lumidrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using WsClock = std::chrono::steady_clock;

namespace {

// Only lower case is listed because the caller tests the host after lower-casing it; '%', '@', ':'
// and brackets fall outside, so such hosts are refused.
bool ws_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Hex digits and colons, plus dots for a dotted IPv4 tail; a zone suffix with '%' is refused.
bool ws_ipv6_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'; }

// At most five digits, so the value (up to 99999) cannot overflow before the range check; "8080"
// gives 8080, while "0", "65536" and "80a" give nothing.
std::optional<std::uint16_t> ws_port_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<WebSocketUrl> parse_websocket_url(std::string_view url) {
  // Characters that different URL readers treat differently are refused
  // outright rather than interpreted one way.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;

  WebSocketUrl out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto scheme = core::to_lower_ascii(url.substr(0, sep));
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  url.remove_prefix(sep + 3);

  // rest keeps its leading '/', '?' or '#', so the target built below still starts correctly.
  auto authority_end = url.find_first_of("/?#");
  auto authority = url.substr(0, authority_end);
  auto rest = authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host, port_text;
  bool has_port = false;
  // Example: "[::1]:9000" gives host "::1" and port 9000; anything after ']' other than ":port" is
  // refused, and "[]" leaves an empty host, which is refused below.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
    out.host = core::to_lower_ascii(host);
    if (out.host.empty()) return std::nullopt;
    for (char c : out.host)
      if (!ws_ipv6_char(c)) return std::nullopt;
  } else {
    // The first colon splits host from port, so an unbracketed "::1" gives an empty host and is
    // refused, and "a:b:c" leaves port text "b:c", which ws_port_of refuses.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    out.host = core::to_lower_ascii(host);
    if (out.host.empty()) return std::nullopt;
    for (char c : out.host)
      if (!ws_host_char(c)) return std::nullopt;
  }
  if (has_port) {
    auto port = ws_port_of(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  } else {
    out.port = out.secure ? 443 : 80;
  }

  rest = rest.substr(0, rest.find('#'));
  out.target = std::string(rest);
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

// The pending-read flags and the buffer are members because a read started by one receive call can
// complete during a later one. Only one of plain and secure is engaged at a time.
struct WebSocketClient::Impl {
  using PlainStream = websocket::stream<beast::tcp_stream>;
  using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Declared first so it is destroyed last: the streams hold its executor.
  asio::io_context ioc;
  // Declared before secure, so it is destroyed after the stream that uses it.
  std::optional<ssl::context> tls;
  std::optional<tcp::resolver> resolver;
  std::optional<PlainStream> plain;
  std::optional<SecureStream> secure;
  beast::flat_buffer buffer;
  bool connected = false;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  // The connect timeout, reused as the wait limit for the close handshake.
  std::chrono::milliseconds close_limit{0};
  WebSocketHeaders extra_headers;
  std::size_t max_message_bytes = WEBSOCKET_MAX_MESSAGE_BYTES;

  enum class Wait { Done, TimedOut, Idle };

  // Runs handlers until `done` is set or the deadline passes. Idle: nothing
  // was left to run although `done` is still down (no pending operation).
  Wait run_until(const bool& done, WsClock::time_point deadline) {
    while (!done) {
      // Running out of work stops the io_context, and run_one_until would then return at once;
      // restarting lets a newly started operation run.
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one_until(deadline) == 0) {
        if (done) break;
        if (WsClock::now() >= deadline) return Wait::TimedOut;
        // Stopped before the deadline means no operation is left to complete, so the flag can
        // never rise.
        if (ioc.stopped()) return Wait::Idle;
      }
    }
    return Wait::Done;
  }

  template <class F>
  void with_stream(F&& f) {
    // With neither stream engaged, f is not called, as after a failure.
    if (secure) {
      f(*secure);
    } else if (plain) {
      f(*plain);
    }
  }

  // Drops the TCP connection and lets every pending operation finish with
  // its error, so nothing is left referring to this object.
  void abort_io() {
    beast::error_code ignored;
    if (resolver) resolver->cancel();
    // Closing the socket makes every pending operation complete with an error; run() executes
    // those handlers now, while the flags their lambdas point to still exist.
    with_stream([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
    ioc.restart();
    ioc.run();
    read_pending = false;
    connected = false;
  }

  void reset() {
    // Handlers must be drained before the streams are destroyed.
    abort_io();
    plain.reset();
    secure.reset();
    resolver.reset();
  }

  // The client is left closed; a failed operation cannot be resumed.
  [[noreturn]] void fail(const std::string& what, bool timed_out = false) {
    reset();
    throw WebSocketError(what, timed_out);
  }

  // Waits for one step of the connect; throws on failure or time-out.
  void await_step(const bool& done, const beast::error_code& ec, WsClock::time_point deadline, const char* step) {
    // Idle counts as a time-out here too, since anything other than Done fails.
    if (run_until(done, deadline) != Wait::Done) fail(std::string(step) + " timed out", true);
    if (ec) fail(std::string(step) + " failed: " + ec.message());
  }

  template <class Stream>
  void handshake(Stream& ws, const WebSocketUrl& u, const tcp::resolver::results_type& endpoints,
                 WsClock::time_point deadline) {
    bool done = false;
    beast::error_code ec;
    // Tries each resolved endpoint in turn until one connects.
    beast::get_lowest_layer(ws).async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    await_step(done, ec, deadline, "connect");

    if constexpr (std::is_same_v<Stream, SecureStream>) {
      SSL* handle = ws.next_layer().native_handle();
      beast::error_code not_ip;
      asio::ip::make_address(u.host, not_ip);
      X509_VERIFY_PARAM* param = SSL_get0_param(handle);
      // The certificate must name the host we meant to reach.
      bool named = not_ip ? (SSL_set_tlsext_host_name(handle, u.host.c_str()) == 1 &&
                             X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size()) == 1)
                          : X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) == 1;
      if (!named) fail("TLS set-up failed for " + u.host);
      // A wildcard must form a whole label, so a certificate for "f*.example.com" matches no host.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Without verify_peer the chain would not be checked and the host settings above would have
      // no effect.
      ws.next_layer().set_verify_mode(ssl::verify_peer);
      done = false;
      ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      await_step(done, ec, deadline, "TLS handshake");
    }

    ws.read_message_max(max_message_bytes);
    if (!extra_headers.empty()) {
      // The lambda holds its own copy of the headers and sets them on the upgrade request.
      ws.set_option(websocket::stream_base::decorator([headers = extra_headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
    }
    // Example: IPv6 host "::1" on port 9000 gives "[::1]:9000", while "example.com" over wss on
    // 443 gives just "example.com".
    const bool default_port = u.port == (u.secure ? 443 : 80);
    std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!default_port) host_header += ":" + std::to_string(u.port);
    done = false;
    websocket::response_type answer;
    ws.async_handshake(answer, host_header, u.target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (run_until(done, deadline) != Wait::Done) fail("WebSocket handshake timed out", true);
    if (ec) {
      int status = static_cast<int>(answer.result_int());
      // Status 0 means no HTTP answer was parsed. Any status other than 101 is a refusal, and
      // reset runs first because this throw bypasses fail.
      if (status != 0 && status != 101) {
        reset();
        throw WebSocketHandshakeError("WebSocket handshake refused with HTTP " + std::to_string(status), status);
      }
      fail("WebSocket handshake failed: " + ec.message());
    }
  }

  void connect(std::string_view url, std::chrono::milliseconds timeout) {
    // Refuses only while a stream or connection exists; fail and close clear all of these.
    if (connected || plain || secure) throw WebSocketError("already connected");
    auto parsed = parse_websocket_url(url);
    if (!parsed) throw WebSocketError("not a WebSocket address");
    // One deadline spans resolve, TCP connect, TLS and the upgrade.
    const auto deadline = WsClock::now() + timeout;
    close_limit = timeout;

    resolver.emplace(ioc);
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    resolver->async_resolve(parsed->host, std::to_string(parsed->port),
                            [&](beast::error_code e, tcp::resolver::results_type r) {
                              ec = e;
                              endpoints = std::move(r);
                              done = true;
                            });
    await_step(done, ec, deadline, "resolve");

    if (parsed->secure) {
      tls.emplace(ssl::context::tls_client);
      // Refuses anything older than TLS 1.2; the default verify paths then load the system trust
      // store.
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      beast::error_code paths_ec;
      tls->set_default_verify_paths(paths_ec);
      if (paths_ec) fail("no trust store: " + paths_ec.message());
      secure.emplace(ioc, *tls);
      handshake(*secure, *parsed, endpoints, deadline);
    } else {
      plain.emplace(ioc);
      handshake(*plain, *parsed, endpoints, deadline);
    }
    // Set only after every step succeeded; each failure above throws first.
    connected = true;
  }

  void send_text(std::string_view text, std::chrono::milliseconds timeout) {
    if (!connected) throw WebSocketError("not connected");
    bool done = false;
    beast::error_code ec;
    with_stream([&](auto& ws) {
      ws.text(true);
      // The caller's text must stay valid for the write; it does, since this call blocks until the
      // write completes or fail has drained it.
      ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
    });
    // Unlike receive, a send time-out closes the client.
    if (run_until(done, WsClock::now() + timeout) != Wait::Done) fail("send timed out", true);
    if (ec) fail("send failed: " + ec.message());
  }

  std::optional<WebSocketMessage> receive(std::chrono::milliseconds timeout) {
    if (!connected) throw WebSocketError("not connected");
    // A read left pending by a timed-out call is reused, and its buffer is kept; state is cleared
    // only when a new read starts.
    if (!read_pending) {
      read_done = false;
      read_ec = {};
      buffer.clear();
      with_stream([&](auto& ws) {
        // Captures this rather than locals, because the handler may run during a later receive or
        // during close.
        ws.async_read(buffer, [this](beast::error_code e, std::size_t) {
          read_ec = e;
          read_done = true;
        });
      });
      read_pending = true;
    }
    switch (run_until(read_done, WsClock::now() + timeout)) {
      case Wait::TimedOut:
        return std::nullopt;  // the read stays pending for the next call
      case Wait::Idle:
        // Idle means no operation is left to finish the read.
        fail("connection lost");
      case Wait::Done:
        break;
    }
    read_pending = false;
    // The server sent a close frame; example message: "the server closed the connection (1000
    // bye)".
    if (read_ec == websocket::error::closed) {
      std::string why = "the server closed the connection";
      with_stream([&](auto& ws) {
        const auto& reason = ws.reason();
        why += " (" + std::to_string(reason.code);
        if (!reason.reason.empty()) why += " " + std::string(reason.reason.data(), reason.reason.size());
        why += ")";
      });
      fail(why);
    }
    if (read_ec) fail("receive failed: " + read_ec.message());
    WebSocketMessage m;
    // got_text reports the opcode of the message just read.
    with_stream([&](auto& ws) { m.binary = !ws.got_text(); });
    m.data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    return m;
  }

  void close() {
    // Still resets, dropping any resolver or stream left from a failed connect.
    if (!connected) {
      reset();
      return;
    }
    // The close handshake runs beside a read that may still be waiting; the
    // read ends when the server's close frame arrives.
    bool close_done = false;
    with_stream([&](auto& ws) {
      // The WebSocket layer may already be closed, for example after the peer's close frame; a
      // close frame is then not sent.
      if (!ws.is_open()) {
        close_done = true;
        return;
      }
      ws.async_close(websocket::close_code::normal, [&](beast::error_code) { close_done = true; });
    });
    // The result is ignored; reset drops the connection whether the close handshake finished or
    // ran out of time.
    run_until(close_done, WsClock::now() + close_limit);
    reset();
  }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() {
  try {
    // close can throw while draining; a destructor must not let that escape.
    impl_->close();
  } catch (...) {
    // Closing is best effort; the socket is gone either way.
  }
}

void WebSocketClient::connect(std::string_view url, std::chrono::milliseconds timeout) { impl_->connect(url, timeout); }

void WebSocketClient::connect(std::string_view url, std::chrono::milliseconds timeout, const WebSocketHeaders& headers,
                              std::size_t max_message_bytes) {
  // These stay in Impl, so a later two-argument connect reuses them.
  impl_->extra_headers = headers;
  impl_->max_message_bytes = max_message_bytes;
  impl_->connect(url, timeout);
}

void WebSocketClient::send_text(std::string_view text, std::chrono::milliseconds timeout) {
  impl_->send_text(text, timeout);
}

std::optional<WebSocketMessage> WebSocketClient::receive(std::chrono::milliseconds timeout) {
  return impl_->receive(timeout);
}

void WebSocketClient::close() { impl_->close(); }

// Reports the flag that only a completed connect raises and that fail, reset and close clear.
bool WebSocketClient::is_open() const { return impl_->connected; }

}  // namespace lumidrel::net
