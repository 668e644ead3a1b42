/*
 * Exercises the request frame in process: the fixture builds an app whose probe routes each sit
 * behind a chosen chain of guards, and then calls handle() directly with a hand-made request, so
 * no socket is opened. A recording rate-limit check logs each limiter/budget pair and can be told
 * to refuse, which shows whether a request reached the limiter. The tests cover session cookies,
 * the nonce, login and admission guards, Host and Origin checks, routing, JSON body rules and
 * boolean parsing. The last test runs a real server to show that slow requests do not block fast
 * ones.
 */
#include "api/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/server_process.hpp"

namespace lumidrel::api {
namespace {

using json = nlohmann::json;

// A frame with probe routes, driven without sockets.
class FrameTest : public ::testing::Test {
 protected:
  // Port 5000 and the two page origins are what the Host and CORS tests below expect; the secret
  // signs the session cookies.
  FrameTest() : app(FrameOptions{5000, "test-secret", {"http://127.0.0.1:5000", "http://localhost:5000"}}) {
    auto& r = app.router();
    r.add({"GET"}, "/probe/login", {app.require_login()}, [](RequestContext& c) { reply_json(c.res, 200, {{"ok", true}}); });
    r.add({"POST"}, "/probe/nonce", {app.require_app_nonce(), app.rate_limit("login")},
          [](RequestContext& c) { reply_json(c.res, 200, {{"ok", true}}); });
    // Guard order matters: login is checked first, so an unauthenticated call is refused before it
    // spends rate-limit budget, and admission comes last.
    r.add({"POST"}, "/probe/process", {app.require_login(), app.rate_limit("process"), app.require_processing_admission()},
          [this](RequestContext& c) {
            // Recorded inside the handler, so the test sees the request counted as active while it
            // runs.
            seen_active = app.admission().active_processing_requests();
            if (c.header("X-Fail") == "1") throw std::runtime_error("boom");
            reply_json(c.res, 200, {{"ok", true}});
          });
    r.add({"POST"}, "/probe/signin", {}, [](RequestContext& c) {
      c.session.set("logged_in", true);
      c.session.set("user_account", "alice");
      reply_json(c.res, 200, {{"ok", true}});
    });
    r.add({"POST"}, "/probe/json", {}, [](RequestContext& c) { reply_json(c.res, 200, c.json_object()); });
    r.add({"GET"}, "/probe/item/<int:index>/<name>/<path:rest>", {}, [](RequestContext& c) {
      reply_json(c.res, 200, {{"index", c.params["index"]}, {"name", c.params["name"]}, {"rest", c.params["rest"]}});
    });
    // Replaces the real limiter: a returned number means refuse with that many seconds to wait,
    // and nullopt means admit.
    app.set_rate_limit_check([this](const std::string& limiter, int budget, const std::string&) -> std::optional<int> {
      calls.push_back(limiter + "/" + std::to_string(budget));
      if (refuse) return 17;
      return std::nullopt;
    });
  }

  httplib::Response call(const std::string& method, const std::string& path, httplib::Headers headers = {},
                         std::string body = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    // The Host guard needs a header that names the loopback port, so one is added unless the test
    // supplies its own.
    if (!req.has_header("Host")) req.headers.emplace("Host", "127.0.0.1:5000");
    req.body = std::move(body);
    httplib::Response res;
    app.handle(req, res, nullptr);
    return res;
  }

  std::string signed_in_cookie() {
    auto res = call("POST", "/probe/signin");
    auto set_cookie = res.get_header_value("Set-Cookie");
    // Keeps only name=value, cut at the first semicolon, which is the form a Cookie header takes.
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  ApiApp app;
  std::vector<std::string> calls;
  bool refuse = false;
  int seen_active = -1;
};

TEST_F(FrameTest, LoginGuardRefusesWithoutSessionAndAdmitsSignedCookie) {
  auto res = call("GET", "/probe/login");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"code":"NO_LOGIN","error":"\u8bf7\u5148\u767b\u5f55"})");

  auto cookie = signed_in_cookie();
  EXPECT_EQ(call("GET", "/probe/login", {{"Cookie", cookie}}).status, 200);
}

TEST_F(FrameTest, SessionCookieIsHttpOnlyLaxAndRejectsTamperingAndForeignSecrets) {
  auto res = call("POST", "/probe/signin");
  auto set_cookie = res.get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  // No Secure flag, because the pages are served over plain http, and no Expires, so the cookie
  // lasts only for the browser session.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Expires"), std::string::npos);

  auto cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto value = cookie.substr(cookie.find('=') + 1);
  // Flip one character of the payload: the signature no longer matches.
  auto tampered = value;
  // Swaps the third character for a different letter, so the value changes whatever it held
  // before.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(call("GET", "/probe/login", {{"Cookie", "session=" + tampered}}).status, 401);

  // A cookie signed with another secret is an empty session.
  SessionCodec other("other-secret");
  auto foreign = other.encode({{"logged_in", true}, {"user_account", "mallory"}});
  EXPECT_EQ(call("GET", "/probe/login", {{"Cookie", "session=" + foreign}}).status, 401);
  EXPECT_EQ(call("GET", "/probe/login", {{"Cookie", "session=garbage"}}).status, 401);
}

TEST_F(FrameTest, NonceGuardRunsBeforeTheRateLimiter) {
  // Missing, too short, and 43 characters of the right length but the wrong value are all refused;
  // 43 matches the real nonce's size checked below.
  for (const std::string& nonce : {std::string(), std::string("short"), std::string(43, 'x')}) {
    httplib::Headers h;
    if (!nonce.empty()) h.emplace("X-App-Nonce", nonce);
    auto res = call("POST", "/probe/nonce", h);
    EXPECT_EQ(res.status, 401) << nonce;
    EXPECT_EQ(json::parse(res.body), json({{"success", false}, {"error", "缺少有效凭据"}}));
  }
  EXPECT_TRUE(calls.empty()) << "refused requests must not reach the limiter";

  ASSERT_EQ(app.app_nonce().size(), 43u);
  EXPECT_EQ(call("POST", "/probe/nonce", {{"X-App-Nonce", app.app_nonce()}}).status, 200);
  ASSERT_EQ(calls.size(), 1u);
  // The nonce route's limiter is named login and has a budget of 5.
  EXPECT_EQ(calls[0], "login/5");
}

TEST_F(FrameTest, RateLimitRefusalCarriesRetryAfter) {
  refuse = true;
  auto res = call("POST", "/probe/nonce", {{"X-App-Nonce", app.app_nonce()}});
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.get_header_value("Retry-After"), "17");
  EXPECT_EQ(json::parse(res.body), json({{"error", "请求过于频繁，请稍后再试"}, {"retry_after", 17}}));
}

TEST_F(FrameTest, UnauthenticatedProcessingDoesNotSpendTheBudget) {
  EXPECT_EQ(call("POST", "/probe/process").status, 401);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrameTest, AdmissionIsReleasedWhenTheHandlerFailsAndRefusedWhileDraining) {
  auto cookie = signed_in_cookie();
  auto res = call("POST", "/probe/process", {{"Cookie", cookie}, {"X-Fail", "1"}});
  EXPECT_EQ(res.status, 500);
  // A handler exception becomes a 500 whose body carries a diagnostic id.
  EXPECT_FALSE(json::parse(res.body).value("diag_id", "").empty());
  // One active request while the handler ran and zero after it threw: the admission slot is
  // released on the error path too.
  EXPECT_EQ(seen_active, 1);
  EXPECT_EQ(app.admission().active_processing_requests(), 0);

  app.admission().set_draining(true);
  res = call("POST", "/probe/process", {{"Cookie", cookie}});
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json::parse(res.body),
            json({{"error", "软件正在重启更新，暂不接受新任务"}, {"code", "UPDATE_RESTARTING"}}));
  EXPECT_EQ(app.admission().active_processing_requests(), 0);
}

TEST_F(FrameTest, HostHeaderMustNameTheLoopbackPort) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:5000", 200}, {"localhost:5000", 200}, {"LOCALHOST:5000", 200},
      {"evil.example:5000", 403}, {"127.0.0.1:5001", 403}, {"127.0.0.1", 403}, {"", 403},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/probe/signin", {{"Host", c.host}});
    EXPECT_EQ(res.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_FALSE(res.has_header("Set-Cookie"));
    }
  }
}

TEST_F(FrameTest, CorsAllowsOnlyTheTwoPageOrigins) {
  auto res = call("GET", "/probe/login", {{"Origin", "http://localhost:5000"}});
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "http://localhost:5000");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Credentials"), "true");
  res = call("GET", "/probe/login", {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(res.has_header("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, RoutingParametersUnknownRoutesAndMethods) {
  auto res = call("GET", "/probe/item/12/abc/x/y.png");
  EXPECT_EQ(json::parse(res.body), json({{"index", "12"}, {"name", "abc"}, {"rest", "x/y.png"}}));
  // An <int:...> segment matches only digits, so 1x falls to 404, while <path:...> may span
  // slashes, as rest shows.
  EXPECT_EQ(call("GET", "/probe/item/1x/abc/z").status, 404);
  res = call("GET", "/nowhere");
  EXPECT_EQ(res.status, 404);
  EXPECT_TRUE(json::parse(res.body).contains("error"));
  // The path exists for POST only, so GET gets 405 rather than 404.
  EXPECT_EQ(call("GET", "/probe/signin").status, 405);
}

TEST_F(FrameTest, JsonBodyRules) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {{"", 400}, {"null", 400}, {"not json", 400}, {"[1]", 400}, {R"({"a":1})", 200}};
  for (const auto& c : cases) {
    auto res = call("POST", "/probe/json", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.body.empty() || c.body == "null") {
      EXPECT_EQ(res.body, R"({"error":"\u8bf7\u6c42\u6570\u636e\u65e0\u6548"})");
    }
  }
}

TEST(ParseBool, ReadsEveryShapeOfValue) {
  struct Case {
    json value;
    bool expected;
  } cases[] = {
      {"0", false},   {"off", false},  {"false", false}, {"", false},     {"no", false},   {" TRUE ", true},
      {"1", true},    {"on", true},    {"yes", true},    {"maybe", true}, {0.0, false},    {0, false},
      {2, true},      {-1.5, true},    {true, true},     {false, false},  {json::array(), false},
      {json::array({1}), true},        {json::object(), false},          {nullptr, false},
  };
  // Each value is checked with the opposite default, so the expected result cannot come from the
  // default.
  for (const auto& c : cases) EXPECT_EQ(_parse_bool(&c.value, !c.expected), c.expected) << c.value.dump();
  // A null pointer yields the default.
  EXPECT_TRUE(_parse_bool(nullptr, true));
  // The overload that takes an object and a key also falls back to the default when the key is
  // absent.
  EXPECT_FALSE(_parse_bool(json::object(), "missing", false));
}

// A request that holds its thread for a long time must not delay requests on
// other connections, however many such requests are in flight.
TEST(FrameServer, SlowRequestsDoNotStarveOthers) {
  int port = lumidrel::testing::free_port();
  ApiApp app(FrameOptions{port, "s", {}});
  std::atomic<bool> release{false};
  app.router().add({"GET"}, "/slow", {}, [&](RequestContext& c) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reply_json(c.res, 200, {{"slow", true}});
  });
  app.router().add({"GET"}, "/fast", {}, [](RequestContext& c) { reply_json(c.res, 200, {{"fast", true}}); });

  httplib::Server server;
  // The server's task queue is replaced before mounting; the test needs it to run more handlers at
  // once than the 40 blocked slow ones.
  server.new_task_queue = [] { return new GrowingTaskQueue(); };
  app.mount(server);
  // Binding before the listen thread starts means the clients below never meet a port that is not
  // yet open.
  ASSERT_TRUE(bind_loopback(server, port));
  std::thread serve([&] { server.listen_after_bind(); });

  // More slow requests than any fixed pool on this machine would have threads.
  const int slow_count = 40;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < slow_count; ++i) {
    slow.push_back(std::async(std::launch::async, [port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30, 0);
      auto r = cli.Get("/slow");
      return r ? r->status : -1;
    }));
  }
  // Gives the slow requests time to reach their handlers before the fast one is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(2, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = cli.Get("/fast");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The fast call must finish within 1 s while every slow handler is still blocked.
  EXPECT_LT(took, std::chrono::seconds(1));

  // Releases every slow handler, and each must then answer 200; stop() ends listen_after_bind so
  // join() can return.
  release = true;
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
  server.stop();
  serve.join();
}

}  // namespace
}  // namespace lumidrel::api
