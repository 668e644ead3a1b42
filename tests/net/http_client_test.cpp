// The HTTP client against small servers of our own on 127.0.0.1.
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fakes/loopback_server.hpp"
#include "fakes/test_certificate.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"

namespace lumidrel::net {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Lowercase hex of each byte, high nibble first, so byte 0x89 gives "89"; the form test uses it to
// compare binary parts as JSON-safe text.
std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A loopback server that records the client port and path of each request.
class Recorder {
 public:
  // Routes every GET and POST path to answer(), and throws if the loopback server cannot start, so
  // no test runs against an absent server.
  Recorder() {
    auto server = std::make_unique<httplib::Server>();
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    if (!server_.start(std::move(server))) throw std::runtime_error("cannot listen");
  }
  // stopping_ is set before stop() so that a handler still in its delay loop leaves at its next 10
  // ms tick instead of holding up the shutdown.
  ~Recorder() {
    stopping_ = true;
    server_.stop();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return server_.port(); }

  // Guards seen, which handler threads append to; tests lock it before reading.
  std::mutex mu;
  // Requests carried on one kept-alive connection share the same client port, so the port tells
  // connections apart.
  std::vector<std::pair<int, std::string>> seen;  // client port, request target
  // Read when each request arrives, so a test may set it after construction and before sending.
  std::atomic<int> delay_ms{0};

 private:
  // Records the request before any delay, so even a request the client gave up on is counted. It
  // then picks a reply by path, and anything unmatched is echoed back as JSON with an X-Answer
  // header.
  void answer(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      seen.emplace_back(req.remote_port, req.target);
    }
    // Delays end early when the server stops, so no test waits them out.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms.load());
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (req.path == "/moved") {
      res.set_redirect("/echo");
      return;
    }
    if (req.path == "/bytes") {
      // n comes from the query, so /bytes?n=5000 answers with 5000 'x' bytes.
      res.set_content(std::string(static_cast<std::size_t>(std::stoi(req.get_param_value("n"))), 'x'),
                      "application/octet-stream");
      return;
    }
    if (req.path == "/form") {
      json parts = json::array();
      // One entry for each part, text fields included, with the content in hex so the test can
      // check exact bytes such as CR LF and NUL.
      for (const auto& [name, f] : req.files)
        parts.push_back(
            {{"name", name}, {"filename", f.filename}, {"type", f.content_type}, {"hex", to_hex(f.content)}});
      res.set_content(parts.dump(), "application/json");
      return;
    }
    if (req.path == "/teapot") {
      // An error status with an HTML body: the client must return it as a response, and json_body
      // must reject it.
      res.status = 418;
      res.set_content("<p>short and stout</p>", "text/html");
      return;
    }
    json echo = {{"method", req.method},
                 {"content_type", req.get_header_value("Content-Type")},
                 {"marker", req.get_header_value("X-Marker")},
                 {"body", req.body}};
    res.set_header("X-Answer", "yes");
    res.set_content(echo.dump(), "application/json");
  }

  std::atomic<bool> stopping_{false};
  fakes::LoopbackServer server_;
};

TEST(HttpClient, SendsJsonWithHeadersAndReadsTheAnswer) {
  Recorder server;
  HttpRequest rq;
  rq.method = "POST";
  rq.url = server.url("/echo");
  // Non-ASCII text checks that the JSON body goes out as UTF-8 and parses back equal.
  rq.json({{"account", "张三"}, {"n", 1}}).header("X-Marker", "m1");
  auto res = http_request(rq);
  EXPECT_EQ(res.status, 200);
  // The lookup uses a lower-case name although the server sent "X-Answer".
  EXPECT_EQ(res.headers["x-answer"], "yes");
  auto echo = res.json_body();
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["method"], "POST");
  EXPECT_EQ((*echo)["content_type"], "application/json");
  EXPECT_EQ((*echo)["marker"], "m1");
  EXPECT_EQ(json::parse((*echo)["body"].get<std::string>()), json({{"account", "张三"}, {"n", 1}}));
}

TEST(HttpClient, AnErrorStatusIsAnAnswerAndAnHtmlBodyIsNotJson) {
  Recorder server;
  HttpRequest rq;
  rq.url = server.url("/teapot");
  auto res = http_request(rq);
  EXPECT_EQ(res.status, 418);
  EXPECT_FALSE(res.json_body());
}

TEST(HttpClient, FollowsARedirectOnlyWhenAsked) {
  Recorder server;
  HttpRequest rq;
  rq.url = server.url("/moved");
  auto res = http_request(rq);
  // Without follow_redirects the 302 itself is the answer.
  EXPECT_EQ(res.status, 302);
  rq.follow_redirects = true;
  res = http_request(rq);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(res.json_body());
  EXPECT_EQ((*res.json_body())["method"], "GET");
}

TEST(HttpClient, ARefusedConnectionIsAnHttpErrorThatIsNoTimeout) {
  HttpRequest rq;
  // The test expects nothing to listen on this port, so the connection is refused at once.
  rq.url = "http://127.0.0.1:" + std::to_string(lumidrel::testing::free_port()) + "/";
  try {
    http_request(rq);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_FALSE(e.timed_out());
  }
}

// A listener that never accepts, its queue filled: the kernel drops further
// connection attempts, so a client's connect phase runs into its time-out.
class FullBacklog {
 public:
  // Port 0 in the zeroed address makes the kernel choose the port, and getsockname reads back
  // which one it chose. The accept queue is then filled with connects that are never accepted.
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    // sin_port is in network byte order.
    port_ = ntohs(addr.sin_port);
    // Queue length 0 still admits one connection; a few more make sure.
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(fd);
    }
    // Gives the kernel time to complete the filler handshakes, so the queue is already full when a
    // test connects.
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    // Closing the fillers and then the listener releases the queue and the port.
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// What may be repeated without harm hangs on this: only failures before the
// request could leave count as never sent.
TEST(HttpClient, TellsARequestThatNeverLeftFromOneThatGotNoAnswer) {
  Recorder silent;
  // A 3 s silence is far beyond the 300 ms read limit, so this case ends in a time-out after the
  // request was written.
  silent.delay_ms = 3000;
  FullBacklog full;
  struct Case {
    std::string name;
    std::string url;
    bool sent;
    bool timed_out;
    bool connection_failed;
  };
  // Refused and unresolvable fail to connect without a time-out. A full backlog times out before
  // anything is sent. A silent server times out after the request went out.
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(lumidrel::testing::free_port()) + "/", false, false, true},
      {"unresolvable", "http://nohost.invalid/", false, false, true},
      {"connect time-out", "http://127.0.0.1:" + std::to_string(full.port()) + "/", false, true, false},
      {"no answer once connected", silent.url("/slow"), true, true, false},
  };
  for (const auto& c : cases) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = c.url;
    rq.body = "{}";
    // Short limits keep each of the time-out cases brief.
    rq.connect_timeout = 300ms;
    rq.read_timeout = 300ms;
    try {
      http_request(rq);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.request_sent(), c.sent) << c.name << ": " << e.what();
      // A slow resolver may time out instead of answering "no such host".
      if (c.name != "unresolvable") {
        EXPECT_EQ(e.timed_out(), c.timed_out) << c.name << ": " << e.what();
        EXPECT_EQ(e.connection_failed(), c.connection_failed) << c.name << ": " << e.what();
      }
    }
  }
}

TEST(HttpClient, ASilentServerEndsTheRequestAfterTheReadTimeout) {
  Recorder server;
  server.delay_ms = 3000;
  HttpRequest rq;
  rq.url = server.url("/slow");
  // 200 ms against a 3 s server delay, so the read limit, not the server, ends the request.
  rq.read_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  try {
    http_request(rq);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  // The silence is noticed at libcurl's progress cadence (about a second at
  // worst), well before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // The read limit is raised beyond the server's delay, so only the 300 ms total limit can end
  // this request.
  rq.read_timeout = 45000ms;
  rq.total_timeout = 300ms;
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_request(rq), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HttpClient, OneClientKeepsItsConnectionOpenBetweenRequests) {
  Recorder server;
  HttpClient client;
  HttpRequest rq;
  rq.url = server.url("/a");
  ASSERT_EQ(client.perform(rq).status, 200);
  ASSERT_EQ(client.perform(rq).status, 200);
  // A one-shot call that goes through no shared client.
  ASSERT_EQ(http_request(rq).status, 200);
  std::lock_guard lk(server.mu);
  ASSERT_EQ(server.seen.size(), 3u);
  EXPECT_EQ(server.seen[0].first, server.seen[1].first) << "the second request reused the connection";
  EXPECT_NE(server.seen[2].first, server.seen[0].first) << "a one-shot request opens its own";
}

using lumidrel::testing::ScopedEnv;

TEST(HttpClient, ADirectRequestIgnoresTheEnvironmentsProxyWhichOthersUse) {
  Recorder target;
  Recorder proxy;
  auto proxy_url = proxy.url();
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  HttpRequest rq;
  rq.url = target.url("/through");
  ASSERT_EQ(http_request(rq).status, 200);
  rq.url = target.url("/direct");
  rq.use_proxy = false;
  ASSERT_EQ(http_request(rq).status, 200);

  std::lock_guard lk1(proxy.mu);
  std::lock_guard lk2(target.mu);
  ASSERT_EQ(proxy.seen.size(), 1u);
  // A proxied request carries the absolute URL as its target, while a direct one sends only the
  // path.
  EXPECT_EQ(proxy.seen[0].second, target.url("/through")) << "the proxy got the whole address";
  ASSERT_EQ(target.seen.size(), 1u);
  EXPECT_EQ(target.seen[0].second, "/direct");
}

// A sink sees every byte with the answer's status; what it throws ends the
// transfer and leaves perform() as it is, and the client goes on working.
TEST(HttpClient, ABodySinkStreamsTheAnswerAndItsExceptionStopsTheTransfer) {
  Recorder server;
  HttpClient client;
  HttpRequest rq;
  rq.url = server.url("/bytes?n=300000");
  std::size_t received = 0;
  int status = 0;
  // The sink gets the response head with each piece, so it can read the status before the body is
  // complete.
  rq.body_sink = [&](const HttpResponse& head, std::string_view piece) {
    status = head.status;
    received += piece.size();
  };
  auto res = client.perform(rq);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, 300000u);
  // Bytes handed to the sink are not also kept in the response body.
  EXPECT_TRUE(res.body.empty());

  struct Enough {};
  received = 0;
  rq.body_sink = [&](const HttpResponse&, std::string_view piece) {
    received += piece.size();
    if (received > 1000) throw Enough{};
  };
  // The sink's own exception type comes out of perform.
  EXPECT_THROW(client.perform(rq), Enough);
  // Fewer than all 300000 bytes shows that the transfer stopped early.
  EXPECT_LT(received, 300000u);

  rq.body_sink = nullptr;
  // The same client still works after the aborted transfer and collects the whole body again.
  EXPECT_EQ(client.perform(rq).body.size(), 300000u);
}

TEST(HttpClient, AnAnswerLongerThanTheBoundIsAnError) {
  Recorder server;
  HttpRequest rq;
  rq.url = server.url("/bytes?n=5000");
  // The bound is inclusive: a 5000-byte answer passes at 5000 and fails at 4999.
  rq.max_body_bytes = 5000;
  EXPECT_EQ(http_request(rq).body.size(), 5000u);
  rq.max_body_bytes = 4999;
  try {
    http_request(rq);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    // Going over the bound is neither a time-out nor a connection failure.
    EXPECT_FALSE(e.timed_out());
    EXPECT_FALSE(e.connection_failed());
  }
}

// The extra authority is trusted for the request that names it only.
TEST(HttpClient, TrustsAnExtraAuthorityOnlyWhenTheRequestNamesIt) {
  fakes::TestCertificates certs;
  auto tls = std::make_unique<httplib::SSLServer>(certs.cert_file().c_str(), certs.key_file().c_str());
  ASSERT_TRUE(tls->is_valid());
  tls->Get("/tls", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  fakes::LoopbackServer server;
  ASSERT_TRUE(server.start(std::move(tls)));
  const int port = server.port();

  HttpClient client;
  HttpRequest rq;
  rq.url = "https://127.0.0.1:" + std::to_string(port) + "/tls";
  try {
    client.perform(rq);
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const HttpError& e) {
    // A certificate that cannot be verified is reported as a connection failure.
    EXPECT_TRUE(e.connection_failed()) << e.what();
  }
  // The extra authority applies to this request, which is why the same client now succeeds.
  rq.extra_ca_file = certs.ca_file().string();
  EXPECT_EQ(client.perform(rq).body, "secure");
  rq.extra_ca_file.clear();
  // A different host name needs its own connection and TLS handshake, so verification runs again
  // without the extra authority.
  rq.url = "https://localhost:" + std::to_string(port) + "/tls";
  EXPECT_THROW(client.perform(rq), HttpError) << "the authority stayed trusted after its request";
}

TEST(HttpClient, SendsAMultipartFormAsBrowsersDo) {
  Recorder server;
  MultipartForm form;
  // The value holds CR LF and a line starting with "--", to check that neither ends the part
  // early.
  form.field("prompt", "一只猫\r\n--not a boundary")
      .file("main_image", "a\"b.png", "image/png", std::string("\x89PNG\0\x01", 6))
      .file("reference_images", "r.bin", "bad\r\ntype", "xyz");
  HttpRequest rq;
  rq.method = "POST";
  rq.url = server.url("/form");
  rq.multipart(std::move(form));
  auto res = http_request(rq);
  ASSERT_EQ(res.status, 200);
  auto parts = json::parse(res.body);
  ASSERT_EQ(parts.size(), 3u);
  std::map<std::string, json> by_name;
  for (const auto& p : parts) by_name[p["name"].get<std::string>()] = p;
  EXPECT_EQ(by_name["prompt"]["hex"], to_hex("一只猫\r\n--not a boundary"));
  // The quote in the filename arrives percent-encoded as %22.
  EXPECT_EQ(by_name["main_image"]["filename"], "a%22b.png");
  EXPECT_EQ(by_name["main_image"]["type"], "image/png");
  EXPECT_EQ(by_name["main_image"]["hex"], "89504e470001");
  // A content type that contains CR LF is sent as application/octet-stream instead of breaking the
  // header.
  EXPECT_EQ(by_name["reference_images"]["type"], "application/octet-stream");
}

TEST(HttpUrl, ReadsHttpAddressesTheWayTransfersDo) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    int port;
    bool user, query, fragment;
  };
  // Scheme and host come back in lower case, and the port defaults from the scheme. An empty query
  // still sets has_query. Backslash tricks, spaces, CR LF, scheme-relative forms and
  // percent-encoded hosts are rejected.
  const std::vector<Case> cases = {
      {"https://Edge.Example.com/v1/x", true, "https", "edge.example.com", 443, false, false, false},
      {"HTTP://127.0.0.1:8080", true, "http", "127.0.0.1", 8080, false, false, false},
      {"http://[::1]:9/a", true, "http", "::1", 9, false, false, false},
      {"https://u:p@h.example/", true, "https", "h.example", 443, true, false, false},
      {"https://h.example/?", true, "https", "h.example", 443, false, true, false},
      {"https://h.example/a#f", true, "https", "h.example", 443, false, false, true},
      {"ftp://h.example/", false, "", "", 0, false, false, false},
      {"https:///nohost", false, "", "", 0, false, false, false},
      {"https://h.example\\@other.example/", false, "", "", 0, false, false, false},
      {"https://h.example/a b", false, "", "", 0, false, false, false},
      {"https://h.example/\r\nX: y", false, "", "", 0, false, false, false},
      {"//h.example/", false, "", "", 0, false, false, false},
      {"https://h%2eexample/", false, "", "", 0, false, false, false},
  };
  for (const auto& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->has_user, c.user) << c.url;
    EXPECT_EQ(u->has_query, c.query) << c.url;
    EXPECT_EQ(u->has_fragment, c.fragment) << c.url;
  }
}

TEST(HttpClient, UrlEncodeKeepsUnreservedCharactersOnly) {
  EXPECT_EQ(url_encode("a-b_c.d~e"), "a-b_c.d~e");
  // A space becomes %20, not +, and 张 becomes its three UTF-8 bytes.
  EXPECT_EQ(url_encode("a b&c=d/张"), "a%20b%26c%3Dd%2F%E5%BC%A0");
}

}  // namespace
}  // namespace lumidrel::net
