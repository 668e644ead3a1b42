/*
 * Tests the request frame: route matching and placeholders, guards and their order, session
 * cookies, host and origin checks, body size and JSON rules, error replies by kind, value helpers
 * and the socket server's concurrency. FrameTest builds an ApiApp with eleven probe routes and
 * replaces the rate limit check with a recorder. Tests can then see which limiter and budget a
 * request reached, and can force a refusal with a fixed wait of 17. Requests go through ApiClient
 * without sockets, except in FrameServer, which serves on a real port. Guards listed on a route
 * run in order, and a refusing guard keeps later guards and the handler from running.
 */
#include "api/frame/frame.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/api_client.hpp"
#include "support/api_on_socket.hpp"

namespace lumidrel::api {
namespace {

using json = nlohmann::json;
using lumidrel::testing::ApiClient;

// Shared handler for routes whose guards are under test; it only answers 200.
void ok(RequestContext& c) { reply_json(c.res, 200, {{"ok", true}}); }

// A frame with probe routes, driven without sockets.
class FrameTest : public ::testing::Test {
 protected:
  // Port 5000 and the two loopback origins drive the host and CORS checks below; the secret signs
  // session cookies.
  FrameTest() : app(FrameOptions{5000, "test-secret", {"http://127.0.0.1:5000", "http://localhost:5000"}}) {
    // Routes are tried and listed in this order: index 0 is /probe/login, 6 the item route and 10
    // /probe/upstream. On /probe/nonce the nonce check precedes the limiter, and on /probe/process
    // the login check precedes both the limiter and admission.
    app.add_routes({
        {{"GET"}, "/probe/login", {app.require_login()}, ok},
        {{"POST"}, "/probe/nonce", {app.require_app_nonce(), app.rate_limit("login")}, ok},
        {{"POST"},
         "/probe/process",
         {app.require_login(), app.rate_limit("process"), app.require_processing_admission()},
         [this](RequestContext& c) {
           // Records the admission count while the handler holds its slot, so a test can see it
           // was 1 during the call.
           seen_active = app.admission().active_processing_requests();
           // The X-Fail header makes the handler throw after admission, to check that the slot is
           // released on failure.
           if (c.header("X-Fail") == "1") throw std::runtime_error("boom");
           reply_json(c.res, 200, {{"ok", true}});
         }},
        {{"POST"},
         "/probe/signin",
         {},
         [](RequestContext& c) {
           // Writing the session makes the reply carry a signed Set-Cookie.
           c.session.set("logged_in", true);
           c.session.set("user_account", "alice");
           reply_json(c.res, 200, {{"ok", true}});
         }},
        {{"POST"}, "/probe/json", {}, [](RequestContext& c) { reply_json(c.res, 200, c.json_object()); }},
        {{"POST"},
         "/probe/lenient",
         {},
         [](RequestContext& c) {
           // Reports whether json_lenient produced a value, instead of failing the request.
           reply_json(c.res, 200, {{"read", c.json_lenient().has_value()}});
         }},
        {{"GET"},
         "/probe/item/<int:index>/<name>/<path:rest>",
         {},
         [](RequestContext& c) {
           reply_json(c.res, 200, {{"index", c.param("index")}, {"name", c.param("name")}, {"rest", c.param("rest")}});
         }},
        {{"GET"},
         "/probe/one/<name>",
         {},
         [](RequestContext& c) {
           reply_json(c.res, 200, {{"name", c.param("name")}});
         }},
        {{"POST"},
         "/probe/small",
         {},
         [](RequestContext& c) {
           // This route declares a body limit of 8 bytes as the last field of its entry.
           reply_json(c.res, 200, {{"length", c.body().size()}});
         },
         8},
        {{"GET"},
         "/probe/invalid",
         {},
         [](RequestContext&) { throw core::InvalidValueError("数值无效", "BAD_VALUE"); }},
        {{"GET"},
         "/probe/upstream",
         {},
         [](RequestContext&) {
           // The last argument's fields are merged into the reply next to the error text.
           throw AppError(ErrorKind::UpstreamFailure, "上游失败", {}, {{"success", false}});
         }},
    });
    // Logs limiter/budget for each check and returns a wait of 17 when refuse is set; nullopt
    // admits the request.
    app.set_rate_limit_check([this](const std::string& limiter, int budget, const std::string&) -> std::optional<int> {
      calls.push_back(limiter + "/" + std::to_string(budget));
      if (refuse) return 17;
      return std::nullopt;
    });
  }

  ApiApp app;
  ApiClient client{app};
  std::vector<std::string> calls;
  bool refuse = false;
  // Stays -1 until the processing handler runs.
  int seen_active = -1;
};

TEST_F(FrameTest, LoginGuardRefusesWithoutSessionAndAdmitsSignedCookie) {
  auto res = client.get("/probe/login").send();
  EXPECT_EQ(res.status, 401);
  // The body is compared as exact text: non-ASCII characters come out as escape sequences and the
  // keys appear in alphabetical order.
  EXPECT_EQ(res.body, R"({"code":"NO_LOGIN","error":"\u8bf7\u5148\u767b\u5f55"})");

  // Signing in stores the session cookie in the client, so the next request passes the login
  // guard.
  client.post("/probe/signin").send();
  EXPECT_EQ(client.get("/probe/login").send().status, 200);
}

TEST_F(FrameTest, SessionCookieIsHttpOnlyLaxAndRejectsTamperingAndForeignSecrets) {
  auto res = client.post("/probe/signin").send();
  auto set_cookie = res.header("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  // The cookie has neither a Secure flag nor an Expires attribute.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Expires"), std::string::npos);

  auto cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto value = cookie.substr(cookie.find('=') + 1);
  // Flip one character of the payload: the signature no longer matches.
  auto tampered = value;
  // Changes the third character to one it is sure to differ from: A becomes B, anything else
  // becomes A.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(client.get("/probe/login").header("Cookie", "session=" + tampered).send().status, 401);

  // A cookie signed with another secret is an empty session.
  SessionCodec other("other-secret");
  auto foreign = other.encode({{"logged_in", true}, {"user_account", "mallory"}});
  EXPECT_EQ(client.get("/probe/login").header("Cookie", "session=" + foreign).send().status, 401);
  EXPECT_EQ(client.get("/probe/login").header("Cookie", "session=garbage").send().status, 401);
}

TEST_F(FrameTest, NonceGuardRunsBeforeTheRateLimiter) {
  // No nonce, a short one, and one of the right length (43) but the wrong value are all refused.
  for (const std::string& nonce : {std::string(), std::string("short"), std::string(43, 'x')}) {
    auto request = client.post("/probe/nonce");
    if (!nonce.empty()) request.header("X-App-Nonce", nonce);
    auto res = request.send();
    EXPECT_EQ(res.status, 401) << nonce;
    EXPECT_EQ(res.json(), json({{"success", false}, {"error", "缺少有效凭据"}}));
  }
  // calls stays empty, showing each refusal happened before the limiter was consulted.
  EXPECT_TRUE(calls.empty()) << "refused requests must not reach the limiter";

  ASSERT_EQ(app.app_nonce().size(), 43u);
  EXPECT_EQ(client.post("/probe/nonce").nonce().send().status, 200);
  ASSERT_EQ(calls.size(), 1u);
  // The login limiter is checked with a budget of 5.
  EXPECT_EQ(calls[0], "login/5");
}

TEST_F(FrameTest, RateLimitRefusalCarriesRetryAfter) {
  refuse = true;
  auto res = client.post("/probe/nonce").nonce().send();
  EXPECT_EQ(res.status, 429);
  // The recorder's wait of 17 is passed through to both the header and the body.
  EXPECT_EQ(res.header("Retry-After"), "17");
  EXPECT_EQ(res.json(), json({{"error", "请求过于频繁，请稍后再试"}, {"retry_after", 17}}));
}

TEST_F(FrameTest, UnauthenticatedProcessingDoesNotSpendTheBudget) {
  // The login guard precedes the limiter on this route, so an anonymous request spends nothing.
  EXPECT_EQ(client.post("/probe/process").send().status, 401);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrameTest, AdmissionIsReleasedWhenTheHandlerFailsAndRefusedWhileDraining) {
  client.signed_in("alice");
  ::testing::internal::CaptureStdout();
  auto res = client.post("/probe/process").header("X-Fail", "1").send();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.json().value("diag_id", "").empty());
  EXPECT_EQ(res.json()["error"], "服务器内部错误");
  EXPECT_EQ(res.body.find("boom"), std::string::npos) << "the failure's own text stays out of the reply";
  // The count was 1 inside the handler and is back to 0 after the handler threw.
  EXPECT_EQ(seen_active, 1);
  EXPECT_EQ(app.admission().active_processing_requests(), 0);

  // While draining, admission refuses new processing with 503 and the count stays at 0.
  app.admission().set_draining(true);
  res = client.post("/probe/process").send();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.json(), json({{"error", "软件正在重启更新，暂不接受新任务"}, {"code", "UPDATE_RESTARTING"}}));
  EXPECT_EQ(app.admission().active_processing_requests(), 0);
}

TEST_F(FrameTest, HostHeaderMustNameTheLoopbackPort) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:5000", 200},
      {"localhost:5000", 200},
      {"LOCALHOST:5000", 200},
      {"evil.example:5000", 403},
      {"127.0.0.1:5001", 403},
      {"127.0.0.1", 403},
      {"", 403},
  };
  // The host name is matched without regard to letter case, but the port must be exactly 5000; a
  // host with no port, or no host at all, is refused.
  for (const auto& c : cases) {
    auto res = client.post("/probe/signin").header("Host", c.host).send();
    EXPECT_EQ(res.status, c.status) << c.host;
    // A refused request never reaches the handler, so no session cookie is set.
    if (c.status == 403) {
      EXPECT_FALSE(res.has_header("Set-Cookie"));
    }
  }
}

TEST_F(FrameTest, CorsAllowsOnlyTheTwoPageOrigins) {
  auto res = client.get("/probe/login").header("Origin", "http://localhost:5000").send();
  // An allowed origin is echoed back with credentials permitted; any other origin gets no CORS
  // header.
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "http://localhost:5000");
  EXPECT_EQ(res.header("Access-Control-Allow-Credentials"), "true");
  res = client.get("/probe/login").header("Origin", "http://evil.example").send();
  EXPECT_FALSE(res.has_header("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, RoutingParametersUnknownRoutesAndMethods) {
  // An int placeholder takes digits only, and a path placeholder keeps its slashes, so x/y.png
  // comes back whole.
  auto res = client.get("/probe/item/12/abc/x/y.png").send();
  EXPECT_EQ(res.json(), json({{"index", "12"}, {"name", "abc"}, {"rest", "x/y.png"}}));
  // 1x is not an int, so no route matches and the reply is 404.
  EXPECT_EQ(client.get("/probe/item/1x/abc/z").send().status, 404);
  res = client.get("/nowhere").send();
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), json({{"error", "接口不存在"}, {"code", "NOT_FOUND"}}));
  // A path that exists under another method answers 405, not 404.
  res = client.get("/probe/signin").send();
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.json(), json({{"error", "请求方法不允许"}, {"code", "METHOD_NOT_ALLOWED"}}));
}

// The listing shows each route as its table entry declared it, in the order
// they are tried.
TEST_F(FrameTest, ListsTheRoutesInTheOrderTheyAreTried) {
  auto routes = app.routes();
  // The eleven routes of the fixture, in table order.
  ASSERT_EQ(routes.size(), 11u);
  EXPECT_EQ(routes[0].pattern, "/probe/login");
  EXPECT_EQ(routes[0].methods, std::vector<std::string>{"GET"});
  EXPECT_EQ(routes[6].pattern, "/probe/item/<int:index>/<name>/<path:rest>");
  EXPECT_EQ(routes[10].pattern, "/probe/upstream");
  // Routes added later go after the existing ones and keep every method they declare.
  app.add_routes({{{"PUT", "DELETE"}, "/probe/late", {}, ok}});
  routes = app.routes();
  ASSERT_EQ(routes.size(), 12u);
  EXPECT_EQ(routes.back().pattern, "/probe/late");
  EXPECT_EQ(routes.back().methods, (std::vector<std::string>{"PUT", "DELETE"}));
}

// A bare name is one path segment; only "path:" spans several.
TEST_F(FrameTest, PlaceholdersMatchTheirShapeOnly) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/probe/one/a.png", 200},  {"/probe/one/a/b", 404},     {"/probe/one/", 404},      {"/probe/one", 404},
      {"/probe/item/7/n/r", 200}, {"/probe/item//n/r", 404},   {"/probe/item/7/n/", 404}, {"/probe/item/7/n//x", 200},
      {"/probe/item/7/n", 404},   {"/probe/item/-1/n/r", 404},
  };
  // a.png fits a bare name, but an empty, missing or extra segment does not. An int placeholder
  // refuses an empty value and a minus sign, and a path placeholder needs at least one character
  // but may begin with a slash.
  for (const auto& c : cases) EXPECT_EQ(client.get(c.path).send().status, c.status) << c.path;
  EXPECT_EQ(client.get("/probe/one/a.png").send().json(), json({{"name", "a.png"}}));
  // In /probe/item/7/n//x the name takes n and the rest takes /x, keeping its leading slash.
  EXPECT_EQ(client.get("/probe/item/7/n//x").send().json()["rest"], "/x");
}

// Failures are replied by their kind; an unexpected one says nothing of itself.
TEST_F(FrameTest, ErrorsAnswerByTheirKind) {
  // An invalid value answers 400 with its own message and code.
  auto res = client.get("/probe/invalid").send();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json(), json({{"error", "数值无效"}, {"code", "BAD_VALUE"}}));
  // An upstream failure answers 502.
  res = client.get("/probe/upstream").send();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.json(), json({{"error", "上游失败"}, {"success", false}}));
}

TEST_F(FrameTest, JsonBodyRules) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  } cases[] = {
      {"", "application/json", 400},
      {"null", "application/json", 400},
      {"not json", "application/json", 400},
      {"[1]", "application/json", 400},
      {R"({"a":1})", "application/json", 200},
      {R"({"a":1})", "application/json; charset=utf-8", 200},
      {R"({"a":1})", "application/merge-patch+json", 200},
      // What a foreign page can send without asking first counts as no body.
      {R"({"a":1})", "text/plain", 400},
      {R"({"a":1})", "application/x-www-form-urlencoded", 400},
      {R"({"a":1})", "", 400},
  };
  // Bodies are read for application/json (with or without parameters) and +json types; other or
  // missing content types count as no body, and a body that is not an object is refused.
  for (const auto& c : cases) {
    auto request = client.post("/probe/json").body(c.body);
    if (!c.content_type.empty()) request.header("Content-Type", c.content_type);
    auto res = request.send();
    EXPECT_EQ(res.status, c.status) << c.body << " as " << c.content_type;
    // Empty bodies, null, and objects refused for their content type all give the same error body,
    // compared as escaped text.
    if (c.body.empty() || c.body == "null" || (c.status == 400 && c.body.front() == '{')) {
      EXPECT_EQ(res.body, R"({"error":"\u8bf7\u6c42\u6570\u636e\u65e0\u6548"})") << c.body << " as " << c.content_type;
    }
  }
}

// Nesting deeper than any request of ours needs is refused before parsing:
// copying or printing such a value would recurse once per level. Brackets
// inside strings are text, not nesting.
TEST_F(FrameTest, JsonNestedTooDeeplyIsNotRead) {
  // Builds a body nested depth levels deep, counting the outer object, by alternating arrays and
  // objects around inner. For depth 3 the result is {"a":[{"k":1}]}.
  auto nested = [](std::size_t depth, const std::string& inner = "1") {
    std::string text = "{\"a\":";
    for (std::size_t i = 1; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += inner;
    for (std::size_t i = depth - 1; i >= 1; --i) text += i % 2 ? "]" : "}";
    return text + "}";
  };
  struct Case {
    std::string body;
    bool read;
  } cases[] = {
      {nested(MAX_JSON_NESTING), true},
      {nested(MAX_JSON_NESTING + 1), false},
      {nested(200000), false},
      {nested(MAX_JSON_NESTING, "\"" + std::string(500, '[') + "\""), true},
      {nested(MAX_JSON_NESTING, "\"\\\"[[[[\""), true},
      // Closing brackets inside a string do not make room for more nesting.
      {"{\"a\":" + std::string(40, '[') + "\"" + std::string(40, ']') + "\"," + std::string(40, '[') + "1" +
           std::string(80, ']') + "}",
       false},
  };
  // The limit itself is read and one level more is refused, even at 200000 levels. Strings full of
  // brackets or escaped quotes add no depth. In the last case, counted properly the depth reaches
  // 81, which the test expects to be refused; counting the 40 quoted closers would make it look
  // like 41 at most.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Every body is valid JSON to nlohmann, so a refusal can only come from depth.
    ASSERT_EQ(json::parse(c.body, nullptr, false).is_discarded(), false) << "case " << i;
    auto strict = client.post("/probe/json").json(nullptr).body(c.body).send();
    EXPECT_EQ(strict.status, c.read ? 200 : 400) << "case " << i;
    if (!c.read) {
      EXPECT_EQ(strict.json()["error"], "请求数据不是有效的 JSON") << "case " << i;
    }
    // The lenient reader does not fail the request; it yields no value exactly when the strict one
    // refuses.
    auto lenient = client.post("/probe/lenient").json(nullptr).body(c.body).send();
    EXPECT_EQ(lenient.json()["read"], c.read) << "case " << i;
  }
}

// A route reads no more body than its table entry declares.
TEST_F(FrameTest, ARouteReadsAtMostItsDeclaredBody) {
  // Exactly 8 bytes are read; 9 exceed the route's limit and are refused with 413.
  auto res = client.post("/probe/small").body("12345678").send();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["length"], 8);
  res = client.post("/probe/small").body("123456789").send();
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.json(), json({{"error", "请求数据过大"}}));
}

// The declared length is judged before a byte is read: only a plain number
// (spaces around it allowed) within the route's limit is let through.
TEST_F(FrameTest, DeclaredLengthIsJudgedBeforeTheBody) {
  struct Case {
    const char* length;
    int status;
  } cases[] = {
      {"8", 200}, {" 8 ", 200}, {"\t0008", 200}, {"9", 413},  {"  9", 413},
      {"", 413},  {"8a", 413},  {"-1", 413},     {"+8", 413}, {"1234567890123456789", 413},
  };
  // The same 8-byte body is sent each time, so only the header decides. Spaces, tabs and leading
  // zeros around a plain decimal are accepted; an empty value, a sign, trailing letters or a value
  // over 8 gives 413.
  for (const auto& c : cases) {
    auto request = client.post("/probe/small").header("Content-Length", c.length);
    EXPECT_EQ(request.body("12345678").send().status, c.status) << "Content-Length \"" << c.length << "\"";
  }
}

TEST(ParseBool, ReadsEveryShapeOfValue) {
  struct Case {
    json value;
    bool default_value;
    bool expected;
  } cases[] = {
      {"0", true, false},
      {"off", true, false},
      {"false", true, false},
      {"", true, false},
      {"no", true, false},
      {" TRUE ", false, true},
      {"1", false, true},
      {"on", false, true},
      {"yes", false, true},
      {"maybe", false, true},
      {0.0, true, false},
      {0, true, false},
      {2, false, true},
      {-1.5, false, true},
      {true, false, true},
      {false, true, false},
      {json::array(), true, false},
      {json::array({1}), false, true},
      {json::object(), true, false},
      // null is no value at all: the default stands, whichever it is.
      {nullptr, true, true},
      {nullptr, false, false},
  };
  // Text is false for 0, off, false, no and empty, and true for any other text, maybe included.
  // Numbers are true when non-zero, arrays and objects when non-empty, and null or a null pointer
  // leaves the default.
  for (const auto& c : cases)
    EXPECT_EQ(parse_bool(&c.value, c.default_value), c.expected) << c.value.dump() << " default " << c.default_value;
  EXPECT_TRUE(parse_bool(nullptr, true));
  // The keyed form falls back to the default when the key is missing or its value is null.
  EXPECT_FALSE(parse_bool(json::object(), "missing", false));
  // An option that is on unless turned off stays on for a null.
  EXPECT_TRUE(parse_bool(json{{"hd_enabled", nullptr}}, "hd_enabled", true));
}

// A request that holds its thread for a long time must not delay requests on
// other connections, however many such requests are in flight.
TEST(FrameServer, SlowRequestsDoNotStarveOthers) {
  // Unlike FrameTest, this serves on a real loopback port.
  lumidrel::testing::ApiOnSocket api;
  const int port = api.port();
  std::atomic<bool> release{false};
  // /slow spins until release is set, holding its thread; /fast answers at once.
  api.app().add_routes({
      {{"GET"},
       "/slow",
       {},
       [&](RequestContext& c) {
         while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         reply_json(c.res, 200, {{"slow", true}});
       }},
      {{"GET"},
       "/fast",
       {},
       [](RequestContext& c) {
         reply_json(c.res, 200, {{"fast", true}});
       }},
  });

  api.serve();

  // More slow requests than any fixed pool on this machine would have threads.
  const int slow_count = 40;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < slow_count; ++i) {
    // Each slow request runs on its own thread with its own client and waits up to 30 seconds for
    // a reply.
    slow.push_back(std::async(std::launch::async, [port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30, 0);
      auto r = cli.Get("/slow");
      return r ? r->status : -1;
    }));
  }
  // Gives the 40 slow requests time to reach the server before the fast one is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(2, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = cli.Get("/fast");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The fast request must finish in under a second while every slow one is still held.
  EXPECT_LT(took, std::chrono::seconds(1));

  // Releasing the slow handlers lets each answer 200; f.get() waits for every one.
  release = true;
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

TEST(RequestValues, NumbersAsPagesSendThem) {
  const std::optional<std::int64_t> none;
  struct {
    json value;
    std::optional<std::int64_t> whole, part;
    std::optional<double> number;
  } cases[] = {
      {4, 4, 4, 4.0},
      {-3, -3, -3, -3.0},
      {4.9, 4, 4, 4.9},
      {" +12 ", 12, 12, 12.0},
      {"-7", -7, -7, -7.0},
      {"4.5", none, 4, 4.5},  // a fraction written as text is no whole number
      {"1e3", none, 1000, 1000.0},
      {"9223372036854775808", none, none, 9223372036854775808.0},  // beyond int64
      {"++1", none, none, std::nullopt},
      {"+-1", none, none, std::nullopt},
      {"", none, none, std::nullopt},
      {"0x10", none, none, std::nullopt},
      {"inf", none, none, std::nullopt},
      {"1 2", none, none, std::nullopt},
      {true, none, none, std::nullopt},  // a boolean is not a number
      {nullptr, none, none, std::nullopt},
      {json::array({1}), none, none, std::nullopt},
      {1e300, none, none, 1e300},
  };
  // whole_number takes integers and truncates floats, but refuses text with a fraction or
  // exponent. whole_part also takes those, so "4.5" gives 4 and "1e3" gives 1000. number_value
  // reads any of these and values beyond int64, and none of the three accepts booleans, null,
  // arrays, hex, inf, doubled signs or empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(whole_number(c.value), c.whole);
    EXPECT_EQ(whole_part(c.value), c.part);
    EXPECT_EQ(number_value(c.value), c.number);
  }
  // query_flag is stricter than parse_bool: only 1, on, yes and true count as on, whatever their
  // letter case and surrounding spaces. Text such as maybe, and a missing value, count as off.
  for (const char* on : {"1", " ON", "yes", "True"}) EXPECT_TRUE(query_flag(std::string(on))) << on;
  for (const char* off : {"0", "", "maybe", "truely"}) EXPECT_FALSE(query_flag(std::string(off))) << off;
  EXPECT_FALSE(query_flag(std::nullopt));
}

TEST(Replies, FailuresCannotLeaveAsSuccesses) {
  Response res;
  // reply_json refuses a failure status and reply_failure a success status, each by throwing
  // logic_error.
  EXPECT_THROW(reply_json(res, 404, json::object()), std::logic_error);
  EXPECT_THROW(reply_failure(res, 200, json::object()), std::logic_error);
  // A passed-on success or zero status is replaced by the fallback: 302 becomes 502 here, and 0
  // becomes 503 below.
  reply_passed_on(res, 302, {{"a", 1}}, 502, 400);
  EXPECT_EQ(res.status, 502) << "a success status where a failure was due";
  reply_passed_on(res, 0, json::object(), 503);
  EXPECT_EQ(res.status, 503);
  reply_passed_on(res, 409, {{"error", "x"}}, 502);
  // A passed-on failure keeps both its status and its body.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"x"})");
}

}  // namespace
}  // namespace lumidrel::api
