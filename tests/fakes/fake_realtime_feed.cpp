/*
 * Serves scripted WebSocket connections on a loopback port from one private I/O thread, either
 * plain or over TLS. An accept loop spawns one coroutine per TCP connection. Each coroutine takes
 * the next queued script (or the default), runs the HTTP upgrade itself, then runs a reader and
 * the script's steps side by side. Every count and log lives in State behind one mutex, so test
 * threads can read it while the I/O thread writes it. The release counter and timer list are
 * touched only on the I/O thread, which is why release() posts its work there. stop() ends the
 * thread, swaps in a fresh State carrying the recorded data, and leaves the fake ready to be
 * started again on a new port.
 */
#include "fakes/fake_realtime_feed.hpp"

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace lumidrel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Everything one run needs: the I/O context and its thread, the listening socket, the optional TLS
// context, the script queue and the recorded counters.
struct FakeRealtimeFeed::State {
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // Only touched on the I/O thread.
  std::size_t releases = 0;
  // Weak pointers, so a timer whose wait has already finished is skipped rather than kept alive by
  // this list.
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;

  // Guards every field below it, because the I/O thread writes them while the accessor methods
  // read them from test threads.
  mutable std::mutex mu;
  std::deque<FeedConnectionScript> scripts;
  FeedConnectionScript default_script;
  std::size_t tcp_connections = 0;
  std::size_t accepted = 0;
  std::vector<std::string> targets;
  std::vector<std::map<std::string, std::string>> handshake_headers;
  std::vector<std::string> received;
  std::size_t messages_sent = 0;
  std::size_t client_closes = 0;
  // Incremented on a successful upgrade and decremented when the reader ends. stop() does not copy
  // it, so it reads 0 after stop().
  std::size_t open = 0;

  // Counts every TCP connection, even ones whose script never answers the handshake. When the
  // queue is empty it returns a copy of the default script, so that script can serve any number of
  // connections.
  FeedConnectionScript take_script() {
    std::lock_guard lk(mu);
    ++tcp_connections;
    if (scripts.empty()) return default_script;
    auto s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  // Runs a recording step under the mutex. This keeps each coroutine's bookkeeping to one short
  // locked call.
  template <class F>
  void note(F&& f) {
    std::lock_guard lk(mu);
    f();
  }

  // Blocks the coroutine until release() has been called `wanted` times.
  awaitable<void> wait_for_release(std::size_t wanted) {
    // The timer is held by a shared_ptr so release() can reach it through a weak pointer.
    // release() cancels it, the aborted wait is swallowed by redirect_error, and the loop
    // re-checks the count. With releases at 1 and wanted at 2, the coroutine waits again.
    auto timer = std::make_shared<asio::steady_timer>(ioc);
    while (releases < wanted) {
      waiting.push_back(timer);
      // A wait that never expires by itself, so only release() can wake it.
      timer->expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Reads (and so answers pings and close frames) until the client goes.
  // `ending` is raised when the script itself closes or drops the connection.
  template <class Ws>
  awaitable<void> read_until_closed(std::shared_ptr<Ws> ws, std::shared_ptr<bool> ending) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // An error raised by the fake's own close or drop step is not counted as a client close,
        // because `ending` is already set by then.
        const bool by_client =
            ec == websocket::error::closed || ec == http::error::end_of_stream || ec == asio::error::eof;
        if (by_client && !*ending) note([&] { ++client_closes; });
        // Runs on every exit path of the reader, so the open count falls exactly once per accepted
        // connection.
        note([&] { --open; });
        co_return;
      }
      note([&] { received.push_back(beast::buffers_to_string(buffer.data())); });
      buffer.consume(buffer.size());
    }
  }

  template <class Ws>
  awaitable<void> run_steps(std::shared_ptr<Ws> ws, std::shared_ptr<bool> ending, std::vector<FeedStep> steps) {
    std::size_t release_steps = 0;
    for (const auto& step : steps) {
      beast::error_code ec;
      switch (step.kind) {
        case FeedStep::Kind::Text:
        case FeedStep::Kind::Binary:
          // The frame type is set before each write, so one connection can mix text and binary
          // steps.
          ws->binary(step.kind == FeedStep::Kind::Binary);
          co_await ws->async_write(asio::buffer(step.data), asio::redirect_error(use_awaitable, ec));
          // A write error ends the script early. The reader, which sees the same broken
          // connection, does the bookkeeping.
          if (ec) co_return;
          note([&] { ++messages_sent; });
          break;
        case FeedStep::Kind::Pause: {
          asio::steady_timer timer(ioc, step.pause);
          // A failed pause is ignored and the script goes on with its next step.
          co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
          break;
        }
        case FeedStep::Kind::WaitRelease:
          // Numbered per connection: a connection's second wait_release step waits for two
          // release() calls in all. Calls made before the step is reached count too, so it may not
          // wait at all.
          co_await wait_for_release(++release_steps);
          break;
        case FeedStep::Kind::Close:
          *ending = true;
          co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
          co_return;
        case FeedStep::Kind::Drop:
          *ending = true;
          // Shutdown and close both write into ec, so errors are ignored. The peer sees the TCP
          // connection end without a close frame.
          beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(*ws).socket().close(ec);
          co_return;
      }
    }
  }

  template <class Ws>
  awaitable<void> serve_websocket(std::shared_ptr<Ws> ws, FeedConnectionScript script) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand instead of inside async_accept. This lets the headers be
    // recorded and a refusal be sent before any upgrade.
    co_await http::async_read(ws->next_layer(), buffer, request, asio::redirect_error(use_awaitable, ec));
    // A failed read or a request that is not an upgrade ends the coroutine, and destroying the
    // stream closes the socket.
    if (ec || !websocket::is_upgrade(request)) co_return;
    std::map<std::string, std::string> heads;
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Names are lower-cased so tests can look headers up one way. A repeated header keeps only
      // its last value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      heads[name] = std::string(field.value());
    }
    note([&] { handshake_headers.push_back(heads); });
    if (script.refuse_status) {
      // The response uses whatever status the script gives, echoes the client's HTTP version, and
      // ends the connection after the write.
      http::response<http::string_body> refusal{static_cast<http::status>(script.refuse_status), request.version()};
      refusal.set(http::field::content_type, "application/json");
      refusal.body() = R"({"error":{"message":"refused","type":"invalid_api_key"}})";
      refusal.prepare_payload();
      co_await http::async_write(ws->next_layer(), refusal, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    // Finishes the upgrade from the request that was already read.
    co_await ws->async_accept(request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    note([&] {
      ++accepted;
      ++open;
      // Targets are recorded only for completed upgrades, so they line up with the accepted count.
      targets.emplace_back(request.target());
    });
    auto ending = std::make_shared<bool>(false);
    // The reader runs as its own coroutine so pings, close frames and client messages are handled
    // while steps write. Both coroutines hold the stream, so it lives until the later one ends.
    // After the steps run out, the reader alone keeps the connection open.
    asio::co_spawn(ioc, read_until_closed(ws, ending), asio::detached);
    co_await run_steps(ws, ending, std::move(script.steps));
  }

  awaitable<void> serve(tcp::socket socket) {
    auto script = take_script();
    beast::error_code ec;
    // With handshake off, not even TLS is negotiated. Incoming bytes are read and thrown away
    // until the client closes or the I/O stops.
    if (!script.handshake) {
      // Hold the connection without a word until the client gives up.
      char sink[256];
      while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    if (tls) {
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(socket)), *tls);
      // The TLS handshake must finish before the HTTP upgrade request can be read.
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      co_await serve_websocket(ws, std::move(script));
    } else {
      using Ws = websocket::stream<beast::tcp_stream>;
      auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(socket)));
      co_await serve_websocket(ws, std::move(script));
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      // Any accept error ends the loop, after which no further connections are taken.
      co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own detached coroutine, so a script that pauses or waits does not
      // hold up later accepts.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeRealtimeFeed::FakeRealtimeFeed() : state_(std::make_shared<State>()) {}

FakeRealtimeFeed::~FakeRealtimeFeed() { stop(); }

bool FakeRealtimeFeed::start(std::optional<Tls> tls) {
  auto& s = *state_;
  // A running fake refuses a second start.
  if (s.thread.joinable()) return false;
  try {
    if (tls) {
      s.tls.emplace(ssl::context::tls_server);
      s.tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
      s.tls->use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back below. A bad certificate or key,
    // or a failed bind, throws and is reported as false.
    s.acceptor.emplace(s.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  } catch (const std::exception&) {
    return false;
  }
  port_ = s.acceptor->local_endpoint().port();
  tls_ = tls.has_value();
  // The accept loop is queued before run() starts, so the context has work and run() does not
  // return at once.
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
  return true;
}

void FakeRealtimeFeed::stop() {
  auto& s = *state_;
  if (!s.thread.joinable()) return;
  s.ioc.stop();
  s.thread.join();
  // Destroying the suspended connections closes their sockets; a fresh state
  // keeps what was recorded readable.
  auto fresh = std::make_shared<State>();
  {
    std::lock_guard lk(s.mu);
    fresh->tcp_connections = s.tcp_connections;
    fresh->accepted = s.accepted;
    fresh->targets = s.targets;
    fresh->handshake_headers = s.handshake_headers;
    fresh->received = s.received;
    fresh->messages_sent = s.messages_sent;
    fresh->client_closes = s.client_closes;
  }
  state_ = std::move(fresh);
}

std::string FakeRealtimeFeed::url(std::string_view path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeRealtimeFeed::queue_connection(FeedConnectionScript script) {
  std::lock_guard lk(state_->mu);
  state_->scripts.push_back(std::move(script));
}

void FakeRealtimeFeed::set_default_connection(FeedConnectionScript script) {
  std::lock_guard lk(state_->mu);
  state_->default_script = std::move(script);
}

void FakeRealtimeFeed::release() {
  // A raw pointer: a handler holding the state would keep it alive from
  // inside its own queue. Handlers left when the fake stops are dropped unrun.
  State* s = state_.get();
  // The work is posted to the I/O thread because only that thread may touch releases and waiting.
  // Every waiting timer is cancelled and each waiter re-checks its own target, so one call can
  // wake several connections.
  asio::post(s->ioc, [s] {
    ++s->releases;
    for (auto& w : s->waiting)
      if (auto timer = w.lock()) timer->cancel();
    s->waiting.clear();
  });
}

std::size_t FakeRealtimeFeed::tcp_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->tcp_connections;
}

std::size_t FakeRealtimeFeed::accepted() const {
  std::lock_guard lk(state_->mu);
  return state_->accepted;
}

std::vector<std::map<std::string, std::string>> FakeRealtimeFeed::handshake_headers() const {
  std::lock_guard lk(state_->mu);
  return state_->handshake_headers;
}

std::vector<std::string> FakeRealtimeFeed::received() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

std::vector<std::string> FakeRealtimeFeed::targets() const {
  std::lock_guard lk(state_->mu);
  return state_->targets;
}

std::size_t FakeRealtimeFeed::messages_sent() const {
  std::lock_guard lk(state_->mu);
  return state_->messages_sent;
}

std::size_t FakeRealtimeFeed::client_closes() const {
  std::lock_guard lk(state_->mu);
  return state_->client_closes;
}

std::size_t FakeRealtimeFeed::open_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->open;
}

FakeRealtimeFeed::Tls FakeRealtimeFeed::self_signed(const std::string& subject_alt_name) {
  // Frees every OpenSSL object when the function leaves, whether by return or by any of the throws
  // below.
  struct Owned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    BIO* cert_bio = nullptr;
    BIO* key_bio = nullptr;
    ~Owned() {
      EVP_PKEY_free(key);
      X509_free(cert);
      BIO_free(cert_bio);
      BIO_free(key_bio);
    }
  } o;
  o.key = EVP_EC_gen("P-256");
  o.cert = X509_new();
  if (!o.key || !o.cert) throw std::runtime_error("cannot make a test key");
  // Version numbers are zero-based here, so 2 marks an X.509 v3 certificate, which extensions such
  // as subjectAltName need.
  X509_set_version(o.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(o.cert), 1);
  // Valid from one hour back to one day ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(o.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(o.cert), 86400);
  X509_set_pubkey(o.cert, o.key);
  X509_NAME* name = X509_get_subject_name(o.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lumidrel test feed"), -1,
                             -1, 0);
  // The issuer is the subject, which makes the certificate self-signed.
  X509_set_issuer_name(o.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are this certificate, so the extension is built against itself.
  X509V3_set_ctx(&ctx, o.cert, o.cert, nullptr, nullptr, 0);
  // Parses the OpenSSL notation, for example "DNS:localhost". Text it cannot parse yields null and
  // throws.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, subject_alt_name.c_str());
  if (!san) throw std::runtime_error("bad subject alternative name: " + subject_alt_name);
  X509_add_ext(o.cert, san, -1);
  // X509_add_ext keeps its own copy, so the local extension is freed here.
  X509_EXTENSION_free(san);
  if (X509_sign(o.cert, o.key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");

  o.cert_bio = BIO_new(BIO_s_mem());
  o.key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(o.cert_bio, o.cert);
  // The key is written unencrypted (no cipher, no passphrase), so a TLS context can load it as is.
  PEM_write_bio_PrivateKey(o.key_bio, o.key, nullptr, nullptr, 0, nullptr, nullptr);
  auto text_of = [](BIO* bio) {
    char* data = nullptr;
    // Memory BIO data is not NUL-terminated, so the string is built from the returned length.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  return {text_of(o.cert_bio), text_of(o.key_bio)};
}

}  // namespace lumidrel::fakes
