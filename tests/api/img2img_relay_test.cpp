// The image workspace's relay routes on a real HTTP server in process, against
// the fake administration server and the fake https edge gateway: refusals
// before the service is asked, the signed-in account in every call, chunked
// uploads, reports, server jobs with their results stored locally, job files,
// result imports and the service's failures passed on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <set>

#include "admin_client/image_generation_client.hpp"
#include "api/frame/app.hpp"
#include "api/img2img_routes.hpp"
#include "core/files.hpp"
#include "fakes/fake_admin_server.hpp"
#include "fakes/fake_edge_gateway.hpp"
#include "imaging/image_fixtures.hpp"
#include "net/http_client.hpp"
#include "storage/audit_log.hpp"
#include "storage/database.hpp"
#include "support/api_on_socket.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api::relay_tests {
namespace {

namespace fs = std::filesystem;
namespace t = lumidrel::imaging::fixtures;
using fakes::FakeAction;
using fakes::FakeJobScript;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Path prefix of the image generation service on the fake administration server;
// service_requests() counts calls under it to prove that refusals never reached the service.
const std::string SERVICE = "/api/image-generation";

class Img2ImgRelay : public t::ImagingTest {
 protected:
  // Order matters: the edge gateway starts before the fake server is attached to it, the account
  // exists before the client signs in, and the routes are registered only after the generation
  // client they are given exists.
  void SetUp() override {
    ASSERT_TRUE(edge.start());
    ASSERT_TRUE(fake.start());
    fake.attach_edge_gateway(&edge);
    fake.add_account("ann", "ann-pass-1");
    db.init_db();
    address.set(fake.url());
    // Every kind of connect timeout is reset to 3 s, overriding the hundredth-scaled values that
    // the timings field would otherwise give.
    for (auto* connect :
         {&timings.admin_connect_timeout, &timings.image_generation_submit_connect_timeout,
          &timings.image_generation_status_connect_timeout, &timings.image_generation_download_connect_timeout,
          &timings.image_generation_upload_connect_timeout})
      *connect = 3s;
    admin = std::make_unique<admin_client::AdminClient>(address, timings, db, audit);
    // Signs in through the fake server so later calls carry a live session; value_or(json()) turns
    // a missing answer into a failed assertion.
    ASSERT_EQ(admin->auth_via_admin("ann", "ann-pass-1").value_or(json())["success"], true);
    admin_client::ImageGenerationClientOptions options;
    // Lets the client accept the fake edge gateway's https certificate.
    options.test_extra_ca_file = edge.ca_file();
    generation = std::make_unique<admin_client::ImageGenerationClient>(*admin, timings, options);

    register_img2img_routes(api.app(), {uploads(), db, *generation});
    api.serve();
    // Read timeout on the test's own client, independent of the scaled timings.
    api.client().set_read_timeout(30, 0);
    // Drops the sign-in traffic so each test's request counts start at zero.
    fake.clear_requests();
  }
  // Tears down in reverse: first the server that calls the clients, then the clients, then the
  // fakes they talk to.
  void TearDown() override {
    api.stop();
    generation.reset();
    admin.reset();
    fake.stop();
    edge.stop();
  }

  fs::path uploads() const { return dir.path() / "uploads"; }
  // Every name in the uploads folder (results and anything left behind).
  std::set<std::string> stored_names() const {
    std::set<std::string> out;
    std::error_code ec;
    // The error-code overloads make a missing uploads folder an empty set instead of an exception,
    // and the loop stops at the first error.
    for (fs::directory_iterator it(uploads(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.insert(it->path().filename().string());
    return out;
  }
  // A missing file reads as the empty string.
  std::string stored(const std::string& name) const { return core::try_read_file(uploads() / name).value_or(""); }
  std::size_t service_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests())
      if (r.path.rfind(SERVICE, 0) == 0) ++n;
    return n;
  }

  // Every helper sends the signed-in headers.
  httplib::Result get(const std::string& path) { return api.client().Get(path.c_str(), signed_in); }
  httplib::Result post(const std::string& path, const json& body) {
    return api.client().Post(path.c_str(), signed_in, body.dump(), "application/json");
  }
  httplib::Result post_text(const std::string& path, const std::string& body) {
    return api.client().Post(path.c_str(), signed_in, body, "application/json");
  }
  httplib::Result put(const std::string& path, const std::string& bytes) {
    return api.client().Put(path.c_str(), signed_in, bytes, "application/octet-stream");
  }
  httplib::Result post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return api.client().Post(path.c_str(), signed_in, items);
  }

  // A grant asked through the route (so the client remembers it).
  json grant(const std::string& request_id = "req-1") {
    auto res = post("/api/img2img/edge-grants", {{"request_id", request_id}, {"model", "m1"}});
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? json::parse(res->body) : json();
  }

  // Submits a server job through the route; answers its id.
  std::int64_t submit(int count = 1) {
    // Multipart items with an empty filename and content type are plain form fields, not files.
    httplib::MultipartFormDataItems form = {{"model", "m1", "", ""}, {"count", std::to_string(count), "", ""}};
    auto res = post_form("/api/img2img/tasks", form);
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
    // Answers 0 when there is no response or the body has no id.
    return res ? json::parse(res->body).value("id", std::int64_t{0}) : 0;
  }

  // Polls the job's status route until the job is completed (every poll of
  // the fake moves the job one step); answers the last answer.
  json poll_until_completed(std::int64_t id) {
    // Gives up after 10 polls and records a failure instead of looping forever.
    for (int i = 0; i < 10; ++i) {
      auto res = get("/api/img2img/tasks/" + std::to_string(id));
      // A failed poll stops at once with a recorded failure.
      if (!res || res->status != 200) {
        ADD_FAILURE() << (res ? res->body : "no answer");
        return json();
      }
      auto body = json::parse(res->body);
      // Any status other than completed polls again.
      if (body["status"] == "completed") return body;
    }
    ADD_FAILURE() << "never completed";
    return json();
  }

  fakes::FakeEdgeGateway edge;
  fakes::FakeAdminServer fake;
  lumidrel::testing::TempDir dir;
  storage::Database db{dir.path() / "data.db"};
  storage::AuditLog audit{dir.path(), db};
  config::AdminAddress address;
  // Every timing runs at one hundredth of its normal length to keep waits short; SetUp resets the
  // connect timeouts.
  config::Timings timings = config::Timings{}.scaled(0.01);
  std::unique_ptr<admin_client::AdminClient> admin;
  std::unique_ptr<admin_client::ImageGenerationClient> generation;
  lumidrel::testing::ApiOnSocket api;
  // Headers that make the test server treat requests as coming from a session signed in as the
  // account created in SetUp.
  const httplib::Headers signed_in = lumidrel::testing::ApiOnSocket::signed_in_as("ann");
};

// Assumes a response exists; callers assert that first.
json body_of(const httplib::Result& res) { return json::parse(res->body); }

TEST_F(Img2ImgRelay, EveryRelayRouteNeedsASignedInUser) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/img2img/config"},
      {"POST", "/api/img2img/edge-grants"},
      {"POST", "/api/img2img/uploads"},
      {"PUT", "/api/img2img/uploads/up-1/chunks/0"},
      {"POST", "/api/img2img/persist-reports"},
      {"POST", "/api/img2img/edge-reports"},
      {"POST", "/api/img2img/import-result"},
      {"POST", "/api/img2img/tasks"},
      {"GET", "/api/img2img/tasks/1001"},
      {"DELETE", "/api/img2img/tasks/1001"},
      {"GET", "/api/img2img/tasks/1001/files/results/0"},
      {"POST", "/api/img2img/tasks/1001/materialize-results"},
  };
  for (const auto& [method, path] : routes) {
    // Built by hand with no session headers and no body, so the login guard alone decides the
    // answer.
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto res = api.client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << method << " " << path;
    EXPECT_EQ(body_of(res)["code"], "NO_LOGIN") << method << " " << path;
  }
  // None of the twelve refusals reached the service.
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(Img2ImgRelay, RequestsThatBreakARuleAreRefusedBeforeTheServiceIsAsked) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error, code;
  };
  const std::string invalid = "请求数据无效";
  const std::string bad_receipt = "任务回报参数无效";
  const std::string receipt = R"("grant_id": "g", "edge_job_id": "e")";
  // Each case breaks one rule: a body of the wrong type, an integer field that is not an integer,
  // a size that is zero, a string or negative, an empty chunk, a path that matches no route, a bad
  // report or receipt field, a result with no source, a file kind that does not exist, or a job id
  // too large for a 64-bit integer.
  const std::vector<Case> cases = {
      {"POST", "/api/img2img/edge-grants", "[1]", 400, invalid, "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-grants", "not json", 400, invalid, "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-grants", R"({"count": "many"})", 400, "count 不是有效的整数", "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-grants", R"({"reference_count": [2]})", 400, "reference_count 不是有效的整数",
       "INVALID_REQUEST"},
      {"POST", "/api/img2img/uploads", R"({"total_size": 0})", 400, "缺少文件大小", "INVALID_REQUEST"},
      {"POST", "/api/img2img/uploads", R"({"total_size": "lots"})", 400, "缺少文件大小", "INVALID_REQUEST"},
      {"POST", "/api/img2img/uploads", R"({"total_size": -5})", 400, "缺少文件大小", "INVALID_REQUEST"},
      {"POST", "/api/img2img/uploads", "7", 400, invalid, "INVALID_REQUEST"},
      {"PUT", "/api/img2img/uploads/up-1/chunks/0", "", 400, "分片内容为空", "INVALID_CHUNK"},
      {"PUT", "/api/img2img/uploads/up-1/pieces/0", "x", 404, "接口不存在", "NOT_FOUND"},
      {"PUT", "/api/img2img/uploads/up-1/chunks/x", "x", 404, "接口不存在", "NOT_FOUND"},
      {"POST", "/api/img2img/persist-reports", R"({"event": "deleted"})", 400, "上报类型无效", "INVALID_REQUEST"},
      {"POST", "/api/img2img/persist-reports", "[]", 400, invalid, "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-reports", R"({"status": "done", )" + receipt + "}", 400, bad_receipt,
       "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-reports", R"({"status": "completed", "grant_id": " ", "edge_job_id": "e"})", 400,
       bad_receipt, "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-reports", R"({"status": "completed", "elapsed_ms": -1, )" + receipt + "}", 400,
       bad_receipt, "INVALID_REQUEST"},
      {"POST", "/api/img2img/edge-reports", R"({"status": "queued", "result_count": "two", )" + receipt + "}", 400,
       bad_receipt, "INVALID_REQUEST"},
      {"POST", "/api/img2img/import-result", "[]", 400, invalid, "INVALID_RESULT"},
      {"POST", "/api/img2img/import-result", R"({"index": 1})", 400, "结果来源缺失", "INVALID_RESULT"},
      {"POST", "/api/img2img/import-result", R"({"job_id": "abc"})", 400, "job_id 不是有效的整数", "INVALID_RESULT"},
      {"POST", "/api/img2img/tasks", R"({"model": "m1"})", 400, invalid, "INVALID_REQUEST"},
      {"GET", "/api/img2img/tasks/1001/files/inputs/0", "", 404, "文件类型无效", "JOB_NOT_FOUND"},
      {"GET", "/api/img2img/tasks/99999999999999999999", "", 404, "任务不存在", "JOB_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = signed_in;
    req.body = c.body;
    // The content type follows the method: chunk uploads are raw bytes, the rest are JSON, and
    // bodiless requests carry none.
    if (!c.body.empty())
      req.set_header("Content-Type", c.method == "PUT" ? "application/octet-stream" : "application/json");
    auto res = api.client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Every refusal has the same three-field shape, whatever the route.
    EXPECT_EQ(body_of(res), json({{"success", false}, {"error", c.error}, {"code", c.code}}));
  }
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(Img2ImgRelay, TheConfigurationIsAnsweredOrMarkedUnchanged) {
  fake.set_image_config("v3", {{"models", {{{"id", "m1"}}}}});
  for (int i = 0; i < 2; ++i) {  // without a version: the whole configuration every time
    auto full = get("/api/img2img/config");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(body_of(full), json({{"success", true}, {"config_version", "v3"}, {"models", {{{"id", "m1"}}}}}));
  }
  // The known version is trimmed before it is compared: %20v3%20 decodes to " v3 " and still
  // matches v3.
  auto same = get("/api/img2img/config?known_version=%20v3%20");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(body_of(same), json({{"success", true}, {"unchanged", true}, {"config_version", "v3"}}));
  auto asked = fake.requests(SERVICE + "/config");
  // Three config calls reached the service: the two full fetches without If-None-Match, and the
  // versioned one with the version quoted as an entity tag.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].header("if-none-match"), "");
  EXPECT_EQ(asked[2].header("if-none-match"), "\"v3\"");

  // A stale known version gets the full configuration back.
  auto changed = get("/api/img2img/config?known_version=v2");
  ASSERT_TRUE(changed);
  EXPECT_EQ(body_of(changed)["config_version"], "v3");
}

TEST_F(Img2ImgRelay, AGrantIsAskedForTheSignedInAccountWithTheBodysValues) {
  // The body's account is ignored, and strings, numbers and words are converted: "2" to 2, "yes"
  // to true, 0 to false, 3.0 to 3.
  auto res = post("/api/img2img/edge-grants", {{"account", "mallory"},
                                               {"model", "m1"},
                                               {"count", "2"},
                                               {"has_mask", "yes"},
                                               {"preserve_ratio", 0},
                                               {"reference_count", 3.0},
                                               {"quality", "high"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto answer = body_of(res);
  // The gateway URL in the answer is the edge gateway the fake server was attached to.
  EXPECT_EQ(answer["gateway_url"], edge.url());
  // The relay does not pass internal_note through to the page.
  EXPECT_FALSE(answer.contains("internal_note"));
  auto sent = fake.requests(SERVICE + "/edge/grants").at(0).json_body();
  EXPECT_EQ(sent["account"], "ann");
  EXPECT_EQ(sent["count"], 2);
  EXPECT_EQ(sent["has_mask"], true);
  EXPECT_EQ(sent["preserve_ratio"], false);
  // Values the body leaves out get defaults: no main image and an empty ratio.
  EXPECT_EQ(sent["has_main_image"], false);
  EXPECT_EQ(sent["reference_count"], 3);
  EXPECT_EQ(sent["quality"], "high");
  EXPECT_EQ(sent["ratio"], "");
  const std::string request_id = sent["request_id"];
  // The relay makes its own request id of 32 lowercase hex characters, since the body gave none.
  EXPECT_EQ(request_id.size(), 32u);
  EXPECT_EQ(request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Img2ImgRelay, AChunkedUploadArrivesWholeEvenWhenItsIdHoldsASlash) {
  // The fake's ids alternate between "up-N" and "up/N".
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const std::string bytes = "0123456789abcdefghij";
    auto created = post("/api/img2img/uploads", {{"total_size", std::to_string(bytes.size())}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string id = body_of(created)["upload_id"];
    // Sent out of order: the service assembles by index.
    for (int index : {1, 0}) {
      // The id is URL-encoded, so an id that holds a slash stays one path segment; each chunk is
      // the 10 bytes at offset index*10.
      auto res = put("/api/img2img/uploads/" + net::url_encode(id) + "/chunks/" + std::to_string(index),
                     bytes.substr(static_cast<std::size_t>(index) * 10, 10));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
      // Each chunk answer echoes its index.
      EXPECT_EQ(body_of(res)["index"], index);
    }
    // The fake holds the reassembled bytes, which shows both chunks landed in the right order.
    EXPECT_EQ(fake.uploads().assembled(id), bytes) << id;
  }
  // The create call names the file main.png although the body gave no name.
  EXPECT_EQ(fake.requests(SERVICE + "/uploads").at(0).json_body()["filename"], "main.png");
}

TEST_F(Img2ImgRelay, ReportsAreForwardedForTheSignedInAccount) {
  auto persisted = post("/api/img2img/persist-reports",
                        {{"event", " Persist_OK "}, {"request_id", "r1"}, {"account", "mallory"}, {"detail", "ok"}});
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->status, 200);
  EXPECT_EQ(body_of(persisted), json({{"success", true}, {"forwarded", true}}));
  auto sent = fake.requests(SERVICE + "/client-reports").at(0).json_body();
  EXPECT_EQ(sent["account"], "ann");
  // The event is trimmed and lowercased: " Persist_OK " is sent as persist_ok.
  EXPECT_EQ(sent["event"], "persist_ok");
  EXPECT_EQ(sent["detail"], "ok");

  // A report the service refuses never bothers the user.
  fake.push(SERVICE + "/client-reports", FakeAction::reply(500, R"({"error": "down"})"));
  auto refused = post("/api/img2img/persist-reports", {{"event", "restore_failed"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  // The refusal shows only as forwarded false, with a 200 status.
  EXPECT_EQ(body_of(refused), json({{"success", true}, {"forwarded", false}}));

  auto receipt = post("/api/img2img/edge-reports", {{"status", "Completed"},
                                                    {"grant_id", " g-1 "},
                                                    {"edge_job_id", "e-9"},
                                                    {"elapsed_ms", 5120},
                                                    {"account", "mallory"}});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 200);
  // Status "Completed" is lowercased and grant id " g-1 " is trimmed before forwarding.
  EXPECT_EQ(body_of(receipt), json({{"success", true}, {"edge_job_id", "e-9"}, {"status", "completed"}}));
  auto receipt_sent = fake.requests(SERVICE + "/edge/reports").at(0).json_body();
  EXPECT_EQ(receipt_sent["account"], "ann");
  EXPECT_EQ(receipt_sent["grant_id"], "g-1");
  EXPECT_EQ(receipt_sent["elapsed_ms"], 5120);
  // A result count that the page left out is sent as null, not zero.
  EXPECT_TRUE(receipt_sent["result_count"].is_null());
}

TEST_F(Img2ImgRelay, AServerJobCarriesItsFormForTheSignedInAccount) {
  const std::string main_png = fakes::make_fake_png(8, 6, 1);
  httplib::MultipartFormDataItems form = {
      {"main_image", main_png, "主图.png", "image/png"},
      {"mask", "", "", "application/octet-stream"},  // an empty file input
      {"reference_images", "R0", "", "image/jpeg"},
      {"reference_images", "R1", "r1.webp", "image/webp"},
      {"account", "mallory", "", ""},
      {"count", "2", "", ""},
      {"preserve_ratio", " On ", "", ""},
      {"quality", " HIGH ", "", ""},
      {"prompt", "一只猫", "", ""},
  };
  auto res = post_form("/api/img2img/tasks", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(body_of(res)["status"], "queued");

  // The fake records the job it received; its account is the signed-in one, although the form
  // named another.
  const auto job = fake.image_jobs().at(0);
  EXPECT_EQ(job.account, "ann");
  auto fields = job.form;
  EXPECT_EQ(fields["count"], "2");
  // Form text is normalized (" On " becomes 1, " HIGH " becomes high), and resolution 2K and ratio
  // 1:1 are filled in because the form gave none.
  EXPECT_EQ(fields["preserve_ratio"], "1");
  EXPECT_EQ(fields["quality"], "high");
  EXPECT_EQ(fields["resolution"], "2K");
  EXPECT_EQ(fields["ratio"], "1:1");
  EXPECT_EQ(fields["prompt"], "一只猫");
  EXPECT_EQ(fields["request_id"].size(), 32u);
  std::vector<std::string> files;
  for (const auto& f : job.files) files.push_back(f.name + ":" + f.filename + ":" + f.content_type);
  // The empty mask input is left out, and a reference image sent without a filename is named by
  // its position with a .png name while keeping its own content type.
  EXPECT_EQ(files,
            (std::vector<std::string>{"main_image:主图.png:image/png", "reference_images:reference-0.png:image/jpeg",
                                      "reference_images:r1.webp:image/webp"}));

  // A count that is not a number is refused with INVALID_IMAGE before any job is created.
  auto bad_count = post_form("/api/img2img/tasks", {{"count", "two", "", ""}});
  ASSERT_TRUE(bad_count);
  EXPECT_EQ(bad_count->status, 400);
  EXPECT_EQ(body_of(bad_count)["code"], "INVALID_IMAGE");
  EXPECT_EQ(fake.image_jobs().size(), 1u);
}

TEST_F(Img2ImgRelay, ACompletedJobsResultsAreStoredOnceInIndexOrder) {
  const auto id = submit(3);
  auto done = poll_until_completed(id);
  ASSERT_TRUE(done.contains("local_result_files")) << done;
  auto first = done["local_result_files"];
  ASSERT_EQ(first.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Results are listed by index, and each is served from the uploads folder under its stored
    // name.
    EXPECT_EQ(first[i]["index"], i);
    EXPECT_EQ(first[i]["content_type"], "image/png");
    const std::string name = first[i]["filename"];
    EXPECT_EQ(first[i]["url"], "/uploads/" + name);
    // The fake draws each result from the job id and index.
    EXPECT_EQ(stored(name), fakes::make_fake_png(64, 48, static_cast<std::uint32_t>(id * 8 + i)));
  }
  EXPECT_FALSE(done.contains("missing_result_indexes"));

  // A second poll and the explicit materialization find the stored files:
  // the same names, nothing downloaded again, no copies.
  fake.clear_requests();
  auto again = poll_until_completed(id)["local_result_files"];
  EXPECT_EQ(again, first);
  auto res = api.client().Post(("/api/img2img/tasks/" + std::to_string(id) + "/materialize-results").c_str(), signed_in,
                               "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["local_result_files"], first);
  for (const auto& r : fake.requests()) EXPECT_EQ(r.path.find("/files/"), std::string::npos) << r.path;
  EXPECT_EQ(stored_names().size(), 3u) << "one copy of each result, nothing else left behind";
}

TEST_F(Img2ImgRelay, APartialMaterializationKeepsWhatWasStoredAndFetchesOnlyTheRestLater) {
  const auto id = submit(3);
  const std::string broken = SERVICE + "/jobs/" + std::to_string(id) + "/files/results/1";
  // Result 1 answers 500 for the next 20 requests to its path, so the completing poll cannot fetch
  // it.
  fake.push(broken, FakeAction{.status = 500, .body = R"({"error":"boom"})"}, 20);
  auto done = poll_until_completed(id);
  ASSERT_EQ(done["local_result_files"].size(), 2u) << done;
  EXPECT_EQ(done["local_result_files"][0]["index"], 0);
  EXPECT_EQ(done["local_result_files"][1]["index"], 2);
  // The gap is reported by index, and the stored results keep their own indexes 0 and 2.
  EXPECT_EQ(done["missing_result_indexes"], json::array({1}));
  EXPECT_EQ(stored_names().size(), 2u);

  // The retry downloads result 1 alone and answers all three.
  fake.clear_scripts();
  fake.clear_requests();
  auto res = api.client().Post(("/api/img2img/tasks/" + std::to_string(id) + "/materialize-results").c_str(), signed_in,
                               "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto files = body_of(res)["local_result_files"];
  ASSERT_EQ(files.size(), 3u);
  // The files stored earlier come back unchanged, and index 1 fills the gap.
  EXPECT_EQ(files[0], done["local_result_files"][0]);
  EXPECT_EQ(files[2], done["local_result_files"][1]);
  // With all three stored, no missing indexes are reported.
  EXPECT_FALSE(body_of(res).contains("missing_result_indexes"));
  std::vector<std::string> downloads;
  for (const auto& r : fake.requests())
    if (r.path.find("/files/") != std::string::npos) downloads.push_back(r.path);
  EXPECT_EQ(downloads, std::vector<std::string>{broken});
  EXPECT_EQ(stored_names().size(), 3u);
}

TEST_F(Img2ImgRelay, AJobThatIsNotCompletedIsAnsweredAsItIs) {
  const auto id = submit();
  // Materializing a job that is still queued returns its status without a result list and without
  // an error.
  auto res = api.client().Post(("/api/img2img/tasks/" + std::to_string(id) + "/materialize-results").c_str(), signed_in,
                               "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(body_of(res)["status"], "queued");
  EXPECT_FALSE(body_of(res).contains("local_result_files"));

  auto deleted = api.client().Delete(("/api/img2img/tasks/" + std::to_string(id)).c_str(), signed_in);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(body_of(deleted)["deleted"], true);
  // The delete carries the signed-in account in its query.
  EXPECT_EQ(fake.requests().back().query.at("account"), "ann");
}

TEST_F(Img2ImgRelay, AResultThatIsNoImageFailsTheStatusAndLeavesNothing) {
  // Scripts the next job: completed on its first poll, with two results that are HTML, not images.
  FakeJobScript script;
  script.steps = {"completed"};
  script.result_count = 2;
  script.result_bytes = "<html>not a picture</html>";
  fake.queue_job_script(script);
  const auto id = submit();
  auto res = get("/api/img2img/tasks/" + std::to_string(id));
  ASSERT_TRUE(res);
  // The status call itself fails with 502 instead of returning a completed job with unusable
  // results.
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(body_of(res),
            json({{"success", false}, {"error", "管理端返回的图片无效"}, {"code", "INVALID_PROVIDER_RESULT"}}));
  EXPECT_TRUE(stored_names().empty());
}

TEST_F(Img2ImgRelay, AJobsFilesAreServedCheckedAndResultsAsPreviews) {
  httplib::MultipartFormDataItems form = {{"main_image", fakes::make_fake_png(8, 6, 7), "main.png", "image/png"},
                                          {"model", "m1", "", ""}};
  auto created = post_form("/api/img2img/tasks", form);
  ASSERT_TRUE(created);
  const std::int64_t id = body_of(created)["id"];
  poll_until_completed(id);
  const std::string base = "/api/img2img/tasks/" + std::to_string(id) + "/files/";

  // main/0 returns the uploaded main image byte for byte, with its content type.
  auto main = get(base + "main/0");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->status, 200);
  EXPECT_EQ(main->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(main->body, fakes::make_fake_png(8, 6, 7));

  auto result = get(base + "results/0");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, fakes::make_fake_png(64, 48, static_cast<std::uint32_t>(id * 8)));

  // thumb=1 returns a JPEG preview that may be cached privately for 300 s.
  auto preview = get(base + "results/0?thumb=1");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  EXPECT_EQ(preview->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(preview->get_header_value("Cache-Control"), "private, max-age=300");
  auto small = t::decode(preview->body);
  EXPECT_EQ(small.width(), 64);  // never enlarged
  EXPECT_EQ(small.height(), 48);

  // The job was sent no reference images, so that file kind has nothing at index 0.
  auto missing = get(base + "references/0");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body_of(missing)["code"], "FILE_NOT_FOUND");
  EXPECT_EQ(stored_names().size(), 1u) << "only the completing poll stored a result; files leave no temporaries";
}

TEST_F(Img2ImgRelay, EdgeResultsAreImportedFromTheGrantsGateway) {
  // Imports below are accepted only for a grant asked this way; a later test shows that an unknown
  // grant id is refused.
  auto g = grant();
  FakeJobScript script;
  script.width = 30;
  script.height = 20;
  // A completed job on the gateway under this grant, with 30 by 20 pixel results, two of which are
  // imported below.
  const std::string job = edge.add_completed_job(g["grant_id"], script, 2);

  // Built from the grant's gateway and result path.
  auto built = post("/api/img2img/import-result", {{"edge_job_id", job},
                                                   {"index", 1},
                                                   {"gateway_url", g["gateway_url"]},
                                                   {"result_path", g["result_path"]},
                                                   {"grant_id", g["grant_id"]},
                                                   {"access_token", g["access_token"]}});
  ASSERT_TRUE(built);
  ASSERT_EQ(built->status, 200) << built->body;
  auto answer = body_of(built);
  EXPECT_EQ(answer["index"], 1);
  EXPECT_EQ(answer["content_type"], "image/png");
  EXPECT_EQ(stored(answer["filename"]), edge.result_bytes(job, 1).value());
  auto asked = edge.requests().back();
  // The relay built the gateway path from the job id and index, and sent the grant id as a header.
  EXPECT_EQ(asked.path, "/v1/jobs/" + job + "/results/1");
  EXPECT_EQ(asked.header("x-image-grant-id"), g["grant_id"]);

  // Or at the address the gateway gave for it.
  auto direct = post(
      "/api/img2img/import-result",
      {{"download_url", edge.result_url(job, 0)}, {"grant_id", g["grant_id"]}, {"access_token", g["access_token"]}});
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->status, 200) << direct->body;
  EXPECT_EQ(body_of(direct)["index"], 0);
  EXPECT_EQ(stored(body_of(direct)["filename"]), edge.result_bytes(job, 0).value());
  // Each import stored a separate file.
  EXPECT_EQ(stored_names().size(), 2u);
}

TEST_F(Img2ImgRelay, AJobsResultIsImportedFromTheService) {
  FakeJobScript script;
  script.steps = {"completed"};
  fake.queue_job_script(script);
  const auto id = submit(2);
  poll_until_completed(id);  // the fake finishes a job when it is polled
  // job_id is sent as a string and converted; the relay fetches the result from the service for
  // the signed-in account.
  auto res = post("/api/img2img/import-result", {{"job_id", std::to_string(id)}, {"index", 1}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["index"], 1);
  EXPECT_EQ(stored(body_of(res)["filename"]), fakes::make_fake_png(64, 48, static_cast<std::uint32_t>(id * 8 + 1)));
  EXPECT_EQ(fake.requests().back().query.at("account"), "ann");
}

TEST_F(Img2ImgRelay, ImportsAreRefusedForUnknownGrantsAndUnusableResults) {
  auto g = grant();
  FakeJobScript oversized;
  oversized.result_bytes = t::png_declaring(57041, 561);  // 32000001 pixels
  const std::string big = edge.add_completed_job(g["grant_id"], oversized);
  const std::string job = edge.add_completed_job(g["grant_id"]);
  // Clears the setup traffic so the count below sees only what the imports fetch.
  edge.clear_requests();

  auto unknown = post("/api/img2img/import-result",
                      {{"download_url", edge.result_url(job, 0)}, {"grant_id", "grant-999"}, {"access_token", "t"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 502);
  EXPECT_EQ(
      body_of(unknown),
      json({{"success", false}, {"error", "结果图片地址不在允许的网关范围内"}, {"code", "EDGE_RESULT_UNAVAILABLE"}}));
  EXPECT_EQ(edge.count(""), 0u) << "nothing is fetched for a grant this process was not handed";

  auto too_many_pixels = post(
      "/api/img2img/import-result",
      {{"download_url", edge.result_url(big, 0)}, {"grant_id", g["grant_id"]}, {"access_token", g["access_token"]}});
  ASSERT_TRUE(too_many_pixels);
  // A result whose PNG header declares too many pixels is refused with 400, and the downloaded
  // copy is not kept.
  EXPECT_EQ(too_many_pixels->status, 400);
  EXPECT_EQ(body_of(too_many_pixels),
            json({{"success", false}, {"error", "管理端返回的图片尺寸超出限制"}, {"code", "INVALID_RESULT"}}));
  EXPECT_TRUE(stored_names().empty()) << "the refused download is gone";
}

TEST_F(Img2ImgRelay, ServiceFailuresAnswerWithTheirStatusAndCode) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::function<httplib::Result()> call;
    int status;
    json answer;
  };
  // Each case scripts the fakes first, then makes one call and compares the status and the whole
  // body.
  const std::vector<Case> cases = {
      {"a refusal with the job's details",
       [&] {
         // A 409 with job details: code, error, id, status and resubmit_required are passed on,
         // while an unknown field such as other is dropped.
         fake.push(SERVICE + "/jobs",
                   FakeAction::reply(409, R"({"code": "DUPLICATE", "error": "重复提交", "id": 7, "status": "queued",
                                              "resubmit_required": false, "other": 1})"));
       },
       [&] {
         return post_form("/api/img2img/tasks", {{"model", "m1", "", ""}});
       },
       409,
       json{{"success", false},
            {"error", "重复提交"},
            {"code", "DUPLICATE"},
            {"id", 7},
            {"status", "queued"},
            {"resubmit_required", false}}},
      {"an unknown job", [] {}, [&] { return get("/api/img2img/tasks/424242"); }, 404,
       json{{"success", false}, {"error", "任务不存在"}, {"code", "JOB_NOT_FOUND"}}},
      {"no service yet", [&] { fake.push(SERVICE + "/config", FakeAction::reply(404, "{}")); },
       [&] { return get("/api/img2img/config"); }, 503,
       json{{"success", false},
            {"error", "管理端尚未部署图生图服务，请联系管理员更新服务端"},
            {"code", "IMG2IMG_SERVER_UPGRADE_REQUIRED"}}},
      {"edge switched off", [&] { fake.set_edge_unsupported(true); },
       [&] { return post("/api/img2img/edge-grants", json::object()); }, 404,
       json{{"success", false}, {"error", "图生图功能暂未开启"}, {"code", "EDGE_UNSUPPORTED"}}},
      {"an upload the service breaks on",
       [&] { fake.push(SERVICE + "/uploads", FakeAction::reply(500, "<html>oops</html>", "text/html")); },
       [&] {
         // An HTML error page from the service becomes the relay's own JSON error, with the
         // service's 500 status.
         return post("/api/img2img/uploads", {{"total_size", 10}});
       },
       500, json{{"success", false}, {"error", "管理端图生图请求失败"}, {"code", "IMAGE_GENERATION_REMOTE_ERROR"}}},
      {"a session the service dropped", [&] { fake.expire_sessions(); },
       [&] {
         // Once the fake expires its sessions, the service's refusal comes back as 401
         // CLIENT_SESSION_INVALID.
         return post("/api/img2img/edge-reports", {{"status", "failed"}, {"grant_id", "g"}, {"edge_job_id", "e"}});
       },
       401, json{{"success", false}, {"error", "会话已失效，请重新登录"}, {"code", "CLIENT_SESSION_INVALID"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto res = c.call();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(body_of(res), c.answer);
  }
}

TEST(Img2ImgLeftovers, OnlyTheWorkspacesTemporariesAreSweptAtStart) {
  lumidrel::testing::TempDir dir;
  // Three leftovers, one for each temporary name shape: fetch, incoming and per-result.
  const std::vector<std::string> leftovers = {".img2img-fetch-0123456789abcdef0123456789abcdef.tmp",
                                              ".img2img-incoming.0123456789abcdef0123456789abcdef.tmp",
                                              ".img2img-00ff.png.0123456789abcdef.tmp"};
  // Kept: a finished result without the leading dot, a dot file that does not end in .tmp, and
  // .tmp files outside the img2img prefix.
  const std::vector<std::string> kept = {"img2img-00ff.png", ".img2img-notes.txt", "photo.tmp", ".other-fetch-1.tmp"};
  for (const auto& name : leftovers) std::ofstream(dir.path() / name) << "x";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "x";
  // A directory with a matching name is left alone; only regular files are swept.
  fs::create_directories(dir.path() / ".img2img-folder.tmp");

  // The return value counts the removed files.
  EXPECT_EQ(sweep_img2img_leftovers(dir.path()), leftovers.size());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".img2img-folder.tmp"));
}

}  // namespace
}  // namespace lumidrel::api::relay_tests
