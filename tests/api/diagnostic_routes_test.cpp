/*
 * Drives the client error report route and the route failure diagnostics through an in-process
 * ApiApp, with no socket. It checks the JSON lines they append to the client error log under a
 * temporary folder. Each test registers its routes on the fixture's app, sends requests through
 * the ApiClient, then reads the log back with logged(). The fixture wires a real rate limiter
 * registry whose check also reads the fixture's EnvMap, so a test can exhaust a budget or switch
 * limiting off between requests. StreamedBody stands in for a connection body, so size limits can
 * be seen acting before and during reading.
 */
#include "api/diagnostic_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "api/frame/frame.hpp"
#include "api/frame/rate_limiter.hpp"
#include "storage/diagnostics.hpp"
#include "support/api_client.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
namespace api = lumidrel::api;
namespace storage = lumidrel::storage;
using lumidrel::testing::Reply;
using storage::ordered_json;

// A body that arrives through `pieces`, as a connection hands it over.
class StreamedBody : public BodyStream {
 public:
  explicit StreamedBody(std::function<bool(const ChunkSink&)> pieces) : pieces_(std::move(pieces)) {}
  bool read(const ChunkSink& sink) override { return pieces_(sink); }
  // Both read paths hand chunks to the same function and pass its return value back unchanged;
  // read_multipart ignores the part sink, so a multipart reader sees only raw data chunks.
  bool read_multipart(const PartSink&, const ChunkSink& data) override { return pieces_(data); }

 private:
  std::function<bool(const ChunkSink&)> pieces_;
};

class DiagnosticRoutesTest : public ::testing::Test {
 protected:
  // The rate limit check is installed after every member is built, and it observes later changes
  // to env, which the DISABLE_RATE_LIMIT test relies on.
  DiagnosticRoutesTest() : app(FrameOptions{5000, "test-secret", {}}) {
    app.set_rate_limit_check(api::make_rate_limit_check(limiters, env));
  }

  // Every request is sent as JSON with a Content-Length matching the body, so routes can judge
  // size from the declared length; an empty body is sent with length 0.
  Reply send(const std::string& method, const std::string& path, const std::string& body) {
    return client.request(method, path)
        .header("Content-Type", "application/json")
        .header("Content-Length", std::to_string(body.size()))
        .body(body)
        .send();
  }
  Reply report(const std::string& body) { return send("POST", "/api/client_error", body); }

  // Reads the log one JSON object per line. If the file was never created the stream fails and the
  // result is empty, which the oversized-report test relies on; a line that is not valid JSON
  // makes ordered_json::parse throw.
  std::vector<ordered_json> logged() const {
    std::vector<ordered_json> out;
    std::ifstream in(storage::get_client_error_log_path(dir.path()));
    for (std::string l; std::getline(in, l);) out.push_back(ordered_json::parse(l));
    return out;
  }

  // Members are built in declaration order: dir, env and limiters exist before app, and app exists
  // before client, which is constructed from it.
  testing::TempDir dir;
  testing::EnvMap env;
  api::RateLimiterRegistry limiters;
  ApiApp app;
  lumidrel::testing::ApiClient client{app};
};

TEST_F(DiagnosticRoutesTest, ReportIsLoggedWithItsId) {
  register_diagnostic_routes(app, {dir.path()});
  auto res =
      report(R"({"event":"upload_failed","account":"bob","message":"网络错误","password":"x","stack":"at f:1"})");
  ASSERT_EQ(res.status, 200);
  auto reply = res.json();
  EXPECT_EQ(reply["success"], true);
  auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  // The id returned to the page is the entry's trace_id, so a report can be found in the log by
  // it.
  EXPECT_EQ(reply["diag_id"], e["trace_id"]);
  EXPECT_EQ(e["event"], "upload_failed");
  EXPECT_EQ(e["account"], "bob");
  // Client reports carry no request_json; only the route failure entries further down record one.
  EXPECT_FALSE(e.contains("request_json"));
  // event and account are lifted out of the report. Every other field, the non-ASCII message
  // included, lands in extra with the password value redacted, and the request path and method are
  // appended.
  EXPECT_EQ(e["extra"], ordered_json::parse(R"({"message":"网络错误","password":"[REDACTED]","stack":"at f:1",
                                               "path":"/api/client_error","method":"POST"})"));
}

TEST_F(DiagnosticRoutesTest, SignedInAccountWinsOverTheReportedOne) {
  register_diagnostic_routes(app, {dir.path()});
  // A session cookie for a signed-in account is set, so the account named in the body is ignored.
  client.set_cookie(client.session_cookie({{"logged_in", true}, {"user_account", "alice"}}));
  ASSERT_EQ(report(R"({"account":"mallory"})").status, 200);
  // Clearing the cookie makes the next report anonymous, so its own account is used, cut from 300
  // characters to 128.
  client.set_cookie("");
  ASSERT_EQ(report(R"({"account":")" + std::string(300, 'a') + "\"}").status, 200);
  auto entries = logged();
  EXPECT_EQ(entries.at(0)["account"], "alice");
  // A report with no event gets the default event name.
  EXPECT_EQ(entries.at(0)["event"], "frontend_error");
  EXPECT_EQ(entries.at(1)["account"], std::string(128, 'a'));
}

TEST_F(DiagnosticRoutesTest, NonObjectBodiesCountAsEmpty) {
  register_diagnostic_routes(app, {dir.path()});
  // An array, text that is not JSON and an empty body are all answered 200 rather than refused.
  for (std::string body : {"[1,2,3]", "not json", ""}) ASSERT_EQ(report(body).status, 200) << body;
  for (const auto& e : logged()) {
    EXPECT_EQ(e["event"], "frontend_error");
    EXPECT_EQ(e["account"], "");
    EXPECT_EQ(e["extra"], ordered_json::parse(R"({"path":"/api/client_error","method":"POST"})"));
  }
}

TEST_F(DiagnosticRoutesTest, ReportsAreBounded) {
  register_diagnostic_routes(app, {dir.path()});
  // Nested values past a fixed depth are replaced by a marker and long strings are cut. Here the
  // value under a.b.c becomes [TRUNCATED], and the 5000-character text keeps its first 1000.
  ASSERT_EQ(report(R"({"a":{"b":{"c":{"d":1}}},"text":")" + std::string(5000, 'x') + "\"}").status, 200);
  auto extra = logged().at(0)["extra"];
  EXPECT_EQ(extra["a"]["b"]["c"], "[TRUNCATED]");
  EXPECT_EQ(extra["text"], std::string(1000, 'x'));
}

TEST_F(DiagnosticRoutesTest, OversizedReportsAreRefusedBeforeReading) {
  register_diagnostic_routes(app, {dir.path()});
  bool read = false;
  // The stream records whether the route ever asked for the body; the assignment also returns true
  // to the reader.
  StreamedBody untouched([&](const ChunkSink&) { return read = true; });
  // A declared length of 20000 is over the diagnostic limit, so the route must answer 413 from the
  // header alone.
  auto res = client.post("/api/client_error").header("Content-Length", "20000").stream(untouched).send();
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.json(), (nlohmann::json{{"success", false}, {"error", "诊断请求过大"}}));
  EXPECT_FALSE(read);

  // Without a declared length (a chunked body) reading stops at the bound.
  std::size_t delivered = 0;
  // Offers ten 4096-byte chunks, 40960 bytes in all, and stops as soon as the sink returns false.
  StreamedBody chunked([&](const ChunkSink& receive) {
    std::string chunk(4096, ' ');
    for (int i = 0; i < 10; ++i) {
      delivered += chunk.size();
      if (!receive(chunk.data(), chunk.size())) return false;
    }
    return true;
  });
  res = client.post("/api/client_error").header("Content-Type", "application/json").stream(chunked).send();
  EXPECT_EQ(res.status, 413);
  // The reader may accept at most one chunk past the bound before refusing, hence the 4096 slack.
  EXPECT_LE(delivered, storage::DIAGNOSTIC_MAX_CONTENT_LENGTH + 4096);
  EXPECT_TRUE(logged().empty());
}

TEST_F(DiagnosticRoutesTest, UnwritableLogFolderStillAnswersWithAnId) {
  // The log folder given to the routes is a regular file, so the entry cannot be written there.
  std::ofstream(dir.path() / "plain_file") << "x";
  register_diagnostic_routes(app, {dir.path() / "plain_file"});
  ::testing::internal::CaptureStdout();
  // Any console output during the request is captured and discarded.
  auto res = report(R"({"event":"e"})");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(res.status, 200);
  // The id is still generated and returned: fourteen digits, a dash and eight lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(res.json()["diag_id"].get<std::string>(), std::regex("[0-9]{14}-[0-9a-f]{8}")));
}

TEST_F(DiagnosticRoutesTest, TwentyFirstReportInAMinuteIsRateLimited) {
  register_diagnostic_routes(app, {dir.path()});
  // The fixture's real limiter admits 20 reports; the 21st in the same window is refused.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(report("{}").status, 200) << i;
  auto res = report("{}");
  ASSERT_EQ(res.status, 429);
  auto body = res.json();
  EXPECT_EQ(body["error"], "请求过于频繁，请稍后再试");
  int wait = body["retry_after"];
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  // The wait is given both in the body and as a Retry-After header, and the two agree.
  EXPECT_EQ(res.header("Retry-After"), std::to_string(wait));
  // The refused report adds no entry.
  EXPECT_EQ(logged().size(), 20u);
}

// Both routes name the login limiter, so they draw on one budget, which admits five requests in
// total across the two paths.
TEST_F(DiagnosticRoutesTest, RoutesNamingOneLimiterShareItsWindowAndTheSwitchActsAtOnce) {
  int handled = 0;
  for (const char* path : {"/api/a", "/api/b"})
    app.add_routes({{{"POST"}, path, {app.rate_limit("login")}, [&](RequestContext& ctx) {
                       ++handled;
                       reply_json(ctx.res, 200, {{"ok", true}});
                     }}});
  // Alternates b, a, b, a, b, spending the shared budget of five.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send("POST", i % 2 ? "/api/a" : "/api/b", "{}").status, 200);
  EXPECT_EQ(send("POST", "/api/a", "{}").status, 429);
  EXPECT_EQ(send("POST", "/api/b", "{}").status, 429);
  // Setting the switch lifts limiting for the very next request; erasing it brings the refusal
  // back because the window is still spent.
  env["DISABLE_RATE_LIMIT"] = "1";
  EXPECT_EQ(send("POST", "/api/b", "{}").status, 200);
  env.erase("DISABLE_RATE_LIMIT");
  EXPECT_EQ(send("POST", "/api/b", "{}").status, 429);
  // Five admitted requests plus the one sent while limiting was off reach the handler.
  EXPECT_EQ(handled, 6);
}

TEST_F(DiagnosticRoutesTest, UnhandledRouteFailureIsLoggedWithTheRepliedId) {
  register_diagnostic_routes(app, {dir.path()});
  app.add_routes({
      {{"POST"},
       "/api/login",
       {},
       [](RequestContext& ctx) {
         // Parsing the body before throwing lets the failure entry record the request JSON.
         ctx.json_object();
         throw std::logic_error("boom");
       }},
      {{"GET"}, "/api/img2img/tasks/<int:id>", {}, [](RequestContext&) -> void { throw std::runtime_error("lost"); }},
  });
  ::testing::internal::CaptureStdout();
  auto res = send("POST", "/api/login", R"({"account":"a","password":"hunter2"})");
  auto res2 = send("GET", "/api/img2img/tasks/7", "");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(res.status, 500);
  auto entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[0];
  EXPECT_EQ(res.json()["diag_id"], e["trace_id"]);
  EXPECT_EQ(res.json()["error"], "服务器内部错误");
  // The event name comes from the path: /api/login gives login_unhandled_exception and
  // /api/img2img/tasks/7 gives img2img_unhandled_exception.
  EXPECT_EQ(e["event"], "login_unhandled_exception");
  // The parsed request is logged with its password redacted, and extra holds only path and method.
  EXPECT_EQ(e["request_json"], ordered_json::parse(R"({"account":"a","password":"[REDACTED]"})"));
  EXPECT_EQ(e["extra"], ordered_json::parse(R"({"path":"/api/login","method":"POST"})"));
  // The exception's type and message are recorded in the entry, while the reply carries the error
  // text and the id.
  EXPECT_EQ(e["exception_type"], "std::logic_error");
  EXPECT_EQ(e["exception_message"], "boom");

  EXPECT_EQ(res2.status, 500);
  EXPECT_EQ(entries[1]["event"], "img2img_unhandled_exception");
  // A route that never parsed a body logs an empty request_json object.
  EXPECT_EQ(entries[1]["request_json"], ordered_json::object());
}

TEST_F(DiagnosticRoutesTest, RouteDiagnosticExtraWinsOverRequestFields) {
  app.add_routes({{{"POST"}, "/api/process", {}, [this](RequestContext& ctx) {
                     // With nullptr in place of an exception, the entry has no exception fields
                     // and is filed under the account given here.
                     auto id = write_route_diagnostic(ctx, dir.path(), "process_unhandled_exception", nullptr, "carol",
                                                      {{"method", "custom"}, {"tool", "t"}});
                     reply_failure(ctx.res, 500, {{"diag_id", id}});
                   }}});
  send("POST", "/api/process", "[1]");
  auto e = logged().at(0);
  EXPECT_EQ(e["account"], "carol");
  EXPECT_EQ(e["request_json"], ordered_json::object());
  // Keys in the given extra override the request's own: method becomes custom, path is kept and
  // tool is added. The non-object body gives an empty request_json.
  EXPECT_EQ(e["extra"], ordered_json::parse(R"({"path":"/api/process","method":"custom","tool":"t"})"));
  EXPECT_FALSE(e.contains("exception_type"));
}

}  // namespace
}  // namespace lumidrel::api
