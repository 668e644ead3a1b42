// The image-generation service client: the grant's rules and the reading of
// answers as tables, then every call against the fake administration server
// and the fake https edge gateway (trusted through the test-only authority).
#include "admin_client/image_generation_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "fakes/fake_admin_server.hpp"
#include "fakes/fake_edge_gateway.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::admin_client {
namespace {

namespace config = lumidrel::config;
namespace storage = lumidrel::storage;
using fakes::FakeAction;
using fakes::FakeAdminServer;
using fakes::FakeEdgeGateway;
using fakes::FakeJobScript;
using lumidrel::testing::ScopedEnv;
using lumidrel::testing::TempDir;
using namespace std::chrono_literals;

// Paths on the fake administration server. `UPLOADS` is also the path the fake gateway serves
// uploads on.
const std::string GRANTS = "/api/image-generation/edge/grants";
const std::string CONFIG = "/api/image-generation/config";
const std::string UPLOADS = "/api/image-generation/uploads";
const std::string JOBS = "/api/image-generation/jobs";

// `image_generation_json_payload` returns a 2xx JSON answer as an object payload, even when the
// body is an array. A 2xx body that is not JSON becomes a 502. For errors, `code` and `error` or
// `message` come from the body when present. Otherwise the status picks a default code, such as
// CLIENT_SESSION_INVALID for 401, JOB_NOT_FOUND for 404 or the generic remote error, with a
// default message.
TEST(ImageGenerationAnswers, AreReadByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    int error_status;  // 0: no error
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {200, R"({"id": 1})", 0, "", ""},
      {202, "[1, 2]", 0, "", ""},
      {200, "<html>ok</html>", 502, "ADMIN_INVALID_RESPONSE", "管理端返回的数据无效，请稍后重试"},
      {409, R"({"code": "JOB_CONFLICT", "error": "任务冲突"})", 409, "JOB_CONFLICT", "任务冲突"},
      {401, "{}", 401, "CLIENT_SESSION_INVALID", "管理端图生图请求失败"},
      {404, R"({"message": "没有"})", 404, "JOB_NOT_FOUND", "没有"},
      {500, "<html>oops</html>", 500, "IMAGE_GENERATION_REMOTE_ERROR", "管理端图生图请求失败"},
      {503, std::string(100, '[') + std::string(100, ']'), 503, "IMAGE_GENERATION_REMOTE_ERROR",
       "管理端图生图请求失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // An `error_status` of 0 marks the cases that must return normally.
    if (c.error_status == 0) {
      auto answer = image_generation_json_payload(c.status, c.body);
      EXPECT_EQ(answer.status_code, c.status);
      EXPECT_TRUE(answer.payload.is_object());
      continue;
    }
    try {
      image_generation_json_payload(c.status, c.body);
      ADD_FAILURE() << "no error";
    } catch (const ImageGenerationClientError& e) {
      EXPECT_EQ(e.status_code(), c.error_status);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.message()), c.message);
    }
  }
}

// ---- against the fakes -------------------------------------------------------------------

class ImageGenerationClientTest : public ::testing::Test {
 protected:
  // The gateway starts first so the administration fake can hand out grants that name it. The test
  // CA file lets the client trust the gateway's certificate.
  ImageGenerationClientTest() {
    EXPECT_TRUE(edge.start());
    EXPECT_TRUE(fake.start());
    fake.attach_edge_gateway(&edge);
    fake.add_account("alice", "alice-pass-1");
    db.init_db();
    address.set(fake.url());
    options.test_extra_ca_file = edge.ca_file();
    // Read limits shrink with the scale; connecting (a TLS handshake with the
    // gateway among it) keeps room on a busy machine.
    for (auto* connect :
         {&timings.admin_connect_timeout, &timings.image_generation_submit_connect_timeout,
          &timings.image_generation_status_connect_timeout, &timings.image_generation_download_connect_timeout,
          &timings.image_generation_upload_connect_timeout})
      *connect = 3s;
  }
  // The fakes are stopped only after both clients are gone.
  ~ImageGenerationClientTest() override {
    // The clients' kept connections close first, so the fakes stop at once.
    client_.reset();
    admin_.reset();
    fake.stop();
    edge.stop();
  }

  // Built on first use, with the timings and options as the test left them.
  ImageGenerationClient& client() {
    // A new AdminClient signs in as "alice" first. The ImageGenerationClient is then built on it
    // and keeps using it, so `admin_` must outlive `client_`. After a test resets only `client_`,
    // the next call also replaces `admin_` and so signs in again.
    if (!client_) {
      admin_ = std::make_unique<AdminClient>(address, timings, db, audit);
      EXPECT_TRUE(admin_->auth_via_admin("alice", "alice-pass-1").value_or(json())["success"].get<bool>());
      client_ = std::make_unique<ImageGenerationClient>(*admin_, timings, options);
    }
    return *client_;
  }
  // Builds both clients if needed, so the session is always signed in.
  AdminClient& admin() {
    client();
    return *admin_;
  }
  std::string session_header() { return "Bearer " + admin().remote_session().token; }

  // A minimal grant request: one image of model "m1", with the given request id.
  json grant(const std::string& request_id = "req-1") {
    EdgeGrantRequest r;
    r.request_id = request_id;
    r.model = "m1";
    r.count = 1;
    return client().request_image_generation_edge_grant_from_admin("alice", r).payload;
  }

  // Returns the ImageGenerationClientError the call throws. Any other exception, or none, fails
  // the test and returns an empty error, so the checks that follow also fail.
  template <class F>
  ImageGenerationClientError error_of(F&& call) {
    try {
      call();
    } catch (const ImageGenerationClientError& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error: " << e.what();
      return {"", 0, ""};
    }
    ADD_FAILURE() << "no ImageGenerationClientError";
    return {"", 0, ""};
  }

  std::size_t files_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
  }

  FakeEdgeGateway edge;
  FakeAdminServer fake;
  TempDir dir;
  TempDir downloads;
  storage::Database db{dir.path() / "data.db"};
  storage::AuditLog audit{dir.path(), db};
  config::AdminAddress address;
  // Every timeout is cut to 1 %, so read timeouts in these tests last fractions of a second. The
  // constructor raises the connect timeouts again.
  config::Timings timings = config::Timings{}.scaled(0.01);
  ImageGenerationClientOptions options;
  std::unique_ptr<AdminClient> admin_;
  std::unique_ptr<ImageGenerationClient> client_;
};

// The first read without a known version sends no If-None-Match. With "v7" the header carries the
// quoted version, and the fake's 304 gives no value.
TEST_F(ImageGenerationClientTest, AKnownVersionAsksWhetherTheConfigurationChanged) {
  fake.set_image_config("v7", {{"models", {"m1"}}});
  auto full = client().get_image_generation_config_from_admin();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->payload["config_version"], "v7");
  EXPECT_EQ(full->payload["models"], json({"m1"}));
  EXPECT_EQ(fake.requests(CONFIG).at(0).header("if-none-match"), "");
  EXPECT_EQ(fake.requests(CONFIG).at(0).authorization, session_header());

  // An empty optional means "unchanged", distinct from a thrown failure.
  EXPECT_FALSE(client().get_image_generation_config_from_admin("v7")) << "304 is not-modified";
  EXPECT_EQ(fake.requests(CONFIG).at(1).header("if-none-match"), "\"v7\"");

  fake.set_image_config("v8", {});
  auto changed = client().get_image_generation_config_from_admin("v7");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->payload["config_version"], "v8");

  // A version that could break out of its header is not sent at all.
  auto unconditional = client().get_image_generation_config_from_admin("v8\r\nX-Evil: 1");
  ASSERT_TRUE(unconditional);
  EXPECT_EQ(fake.requests(CONFIG).back().header("if-none-match"), "");
  EXPECT_EQ(fake.requests(CONFIG).back().header("x-evil"), "");
}

// Failures of the configuration read, each mapped to a status and a code. A 404 means the server
// lacks the service, even for a conditional read with an HTML body.
TEST_F(ImageGenerationClientTest, ConfigurationFailures) {
  struct Case {
    const char* name;
    std::string known_version;
    std::function<void()> script;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"404: no service yet", "", [&] { fake.push(CONFIG, FakeAction::reply(404, "{}")); }, 503,
       "IMG2IMG_SERVER_UPGRADE_REQUIRED"},
      {"404 to a conditional read", "v1", [&] { fake.push(CONFIG, FakeAction::reply(404, "<html/>", "text/html")); },
       503, "IMG2IMG_SERVER_UPGRADE_REQUIRED"},
      {"a page instead of JSON", "", [&] { fake.push(CONFIG, FakeAction::reply(200, "<html/>", "text/html")); }, 502,
       "ADMIN_INVALID_RESPONSE"},
      {"server down", "", [&] { address.set("http://127.0.0.1:" + std::to_string(lumidrel::testing::free_port())); },
       503, "ADMIN_CONNECT_ERROR"},
      // A refused connection is not a slow server: the two read differently.
      {"server down, conditional read", "v1",
       [&] { address.set("http://127.0.0.1:" + std::to_string(lumidrel::testing::free_port())); }, 503,
       "ADMIN_CONNECT_ERROR"},
      {"silent server, conditional read", "v1", [&] { fake.push(CONFIG, FakeAction::after(2s)); }, 504,
       "ADMIN_READ_TIMEOUT"},
      {"no address", "", [&] { address.set(""); }, 503, "ADMIN_NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client signs in here, before the script may break the address, so each case tests the
    // configuration read and not the sign-in.
    client();
    // Puts back the address a previous case changed.
    address.set(fake.url());
    c.script();
    auto e = error_of([&] { client().get_image_generation_config_from_admin(c.known_version); });
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.code(), c.code);
  }
}

// The grant request sends counts and flags but never the prompt. A negative `reference_count` is
// sent as 0. The answer is the checked projection: the gateway is the fake edge, `internal_note`
// is gone, and the gateway is remembered under the grant id.
TEST_F(ImageGenerationClientTest, AGrantIsAskedWithoutPromptAndAnsweredSafely) {
  EdgeGrantRequest r;
  r.request_id = "req-9";
  r.model = "m1";
  r.ratio = "16:9";
  r.count = 2;
  r.reference_count = -3;
  r.has_mask = true;
  auto answer = client().request_image_generation_edge_grant_from_admin("alice", r);
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.payload["gateway_url"], edge.url());
  EXPECT_EQ(answer.payload["poll_after_ms"], 250);
  EXPECT_EQ(answer.payload["result_delivery"], "worker-r2");
  EXPECT_FALSE(answer.payload.contains("internal_note"));

  auto sent = fake.requests(GRANTS).at(0);
  EXPECT_EQ(sent.authorization, session_header());
  auto body = sent.json_body();
  EXPECT_EQ(body["account"], "alice");
  EXPECT_EQ(body["request_id"], "req-9");
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["reference_count"], 0);
  EXPECT_EQ(body["has_mask"], true);
  EXPECT_EQ(body["protocol_version"], 1);
  EXPECT_EQ(body["client_version"], std::string(config::CLIENT_VERSION));
  EXPECT_FALSE(body.contains("prompt"));
  EXPECT_EQ(client().remembered_gateway_url(answer.payload["grant_id"]), edge.url());
}

// Two silent replies, each ending in a read timeout, then the normal answer: three requests in
// all, and the grant succeeds.
TEST_F(ImageGenerationClientTest, AGrantIsAskedAgainAfterTwoReadTimeouts) {
  fake.push(GRANTS, FakeAction::silence(), 2);
  auto g = grant();
  EXPECT_EQ(g["success"], true);
  EXPECT_EQ(fake.count(GRANTS), 3u);
}

// Any 404 or 405, and a 501, become EDGE_UNSUPPORTED, keeping the server's text when given and
// otherwise a default one. The code "edge_unsupported", after trimming and in any case, turns even
// a 409 into a 404. Other errors keep their status, code and text. A grant that fails the rules
// becomes 502 EDGE_PROTOCOL_ERROR.
TEST_F(ImageGenerationClientTest, GrantRefusals) {
  struct Case {
    const char* name;
    std::function<void()> script;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"edge switched off", [&] { fake.set_edge_unsupported(true); }, 404, "EDGE_UNSUPPORTED", "图生图功能暂未开启"},
      {"404 without a code", [&] { fake.push(GRANTS, FakeAction::reply(404, "{}")); }, 404, "EDGE_UNSUPPORTED",
       "图生图功能暂未开启"},
      {"405 with another code", [&] { fake.push(GRANTS, FakeAction::reply(405, R"({"code":"NOPE","error":"不收"})")); },
       405, "EDGE_UNSUPPORTED", "不收"},
      {"501 with another code, no text", [&] { fake.push(GRANTS, FakeAction::reply(501, R"({"code":"NOPE"})")); }, 501,
       "EDGE_UNSUPPORTED", "生成服务未接受本次授权"},
      {"409 coded unsupported",
       [&] { fake.push(GRANTS, FakeAction::reply(409, R"({"code":" edge_unsupported ","error":"x"})")); }, 404,
       "EDGE_UNSUPPORTED", "图生图功能暂未开启"},
      {"other errors pass", [&] { fake.push(GRANTS, FakeAction::reply(500, R"({"code":"BOOM","error":"炸了"})")); },
       500, "BOOM", "炸了"},
      {"a grant that breaks a rule",
       [&] {
         // Plain http on a public host breaks the gateway rule.
         fake.set_grant_overrides({{"gateway_url", "http://evil.example.com"}});
       },
       502, "EDGE_PROTOCOL_ERROR", "生成授权无效，请稍后重试"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's switches before the new script runs.
    fake.set_edge_unsupported(false);
    fake.set_grant_overrides(json::object());
    c.script();
    // A distinct request id per case, so no case can reuse an earlier grant.
    auto e = error_of([&] { grant("req-refused-" + std::to_string(n++)); });
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(std::string(e.message()), c.message);
  }
  // Refused grants are not remembered.
  for (const auto& g : fake.issued_grants()) EXPECT_FALSE(client().remembered_gateway_url(g["grant_id"]));
}

// The submission is a multipart form. `preserve_ratio` is sent as "1", unset text fields as "",
// and a main image with no name becomes "main.png". A mask with no type is sent as
// application/octet-stream. References are named reference-N.png whatever their type.
TEST_F(ImageGenerationClientTest, ASubmissionCarriesItsFormAndIsNeverRepeated) {
  ImageGenerationJobSubmission job;
  job.request_id = "req-s";
  job.model = "m1";
  job.count = 2;
  job.prompt = "一只猫";
  job.preserve_ratio = true;
  job.main_image = ImageGenerationFilePart{"", "image/png", "MAIN"};
  job.mask = ImageGenerationFilePart{"m.png", "", "MASK"};
  job.reference_images = {{"", "image/jpeg", "R0"}, {"", "image/webp", "R1"}};
  auto answer = client().submit_image_generation_to_admin("alice", job);
  EXPECT_EQ(answer.status_code, 202);
  EXPECT_EQ(answer.payload["status"], "queued");

  auto sent = fake.requests(JOBS).at(0);
  EXPECT_EQ(sent.authorization, session_header());
  auto form = sent.form();
  EXPECT_EQ(form["account"], "alice");
  EXPECT_EQ(form["count"], "2");
  EXPECT_EQ(form["prompt"], "一只猫");
  EXPECT_EQ(form["preserve_ratio"], "1");
  EXPECT_EQ(form["model_config_id"], "");
  EXPECT_EQ(form["transparent_method"], "");
  auto main = sent.files("main_image");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].filename, "main.png");
  EXPECT_EQ(main[0].content, "MAIN");
  auto mask = sent.files("mask");
  ASSERT_EQ(mask.size(), 1u);
  EXPECT_EQ(mask[0].filename, "m.png");
  EXPECT_EQ(mask[0].content_type, "application/octet-stream");
  auto refs = sent.files("reference_images");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].filename, "reference-0.png");
  EXPECT_EQ(refs[1].filename, "reference-1.png");
  EXPECT_EQ(refs[1].content_type, "image/webp");

  // A fresh client with a 300 ms read limit meets a silent server. The error tells the user the
  // job may still run, and the count of 2 shows it was sent once more, not retried.
  timings.image_generation_submit_read_timeout = 300ms;
  client_.reset();
  fake.push(JOBS, FakeAction::silence());
  auto e = error_of([&] { client().submit_image_generation_to_admin("alice", job); });
  EXPECT_EQ(e.status_code(), 504);
  EXPECT_EQ(e.code(), "IMAGE_GENERATION_SUBMIT_TIMEOUT");
  EXPECT_EQ(std::string(e.message()), "管理端仍在处理本次任务，请稍后查看历史记录，勿重复提交");
  EXPECT_EQ(fake.count(JOBS), 2u) << "the slow submission went once";
}

// The fake's default job script moves through queued, processing and completed on three polls, and
// the completed job lists two result files.
TEST_F(ImageGenerationClientTest, AJobIsFollowedToItsFilesAndDeleted) {
  ImageGenerationJobSubmission job;
  job.request_id = "req-j";
  job.count = 2;
  job.main_image = ImageGenerationFilePart{"main.jpg", "image/jpeg", "JPEGBYTES"};
  auto id = client().submit_image_generation_to_admin("alice", job).payload["id"].get<std::int64_t>();

  std::vector<std::string> seen;
  json last;
  for (int poll = 0; poll < 3; ++poll) {
    last = client().get_image_generation_job_from_admin("alice", id).payload;
    seen.push_back(last["status"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"queued", "processing", "completed"}));
  ASSERT_EQ(last["result_files"].size(), 2u);
  EXPECT_EQ(fake.requests(JOBS + "/" + std::to_string(id)).at(0).query.at("account"), "alice");

  // The result is written to a file in `downloads`. Its first bytes are the PNG signature, and the
  // reported size equals the bytes on disk.
  auto result = client().download_image_generation_file_from_admin("alice", id, "results", 1, downloads.path());
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.content_type, "image/png");
  EXPECT_EQ(result.file.path().parent_path(), downloads.path());
  auto bytes = core::read_file(result.file.path());
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(result.file.size(), bytes.size());

  auto main = client().download_image_generation_file_from_admin("alice", id, "main", 0, downloads.path());
  EXPECT_EQ(core::read_file(main.file.path()), "JPEGBYTES");
  EXPECT_EQ(main.content_type, "image/jpeg");

  // A job without references gives FILE_NOT_FOUND, while a kind like "../x" is answered as an
  // unknown job.
  auto missing = error_of(
      [&] { client().download_image_generation_file_from_admin("alice", id, "references", 0, downloads.path()); });
  EXPECT_EQ(missing.status_code(), 404);
  EXPECT_EQ(missing.code(), "FILE_NOT_FOUND");
  auto bad_kind =
      error_of([&] { client().download_image_generation_file_from_admin("alice", id, "../x", 0, downloads.path()); });
  EXPECT_EQ(bad_kind.status_code(), 404);
  EXPECT_EQ(bad_kind.code(), "JOB_NOT_FOUND");

  EXPECT_EQ(client().delete_image_generation_job_from_admin("alice", id).payload["deleted"], true);
  auto gone = error_of([&] { client().get_image_generation_job_from_admin("alice", id); });
  EXPECT_EQ(gone.status_code(), 404);
  EXPECT_EQ(gone.code(), "JOB_NOT_FOUND");

  // The two kept downloads are the only files; the refused ones left nothing.
  EXPECT_EQ(files_in(downloads.path()), 2u);
  { auto dropped = std::move(result); }
  EXPECT_EQ(files_in(downloads.path()), 1u) << "a download nobody kept is removed";
  // `release` hands the path over, so destroying the object afterwards leaves the file in place.
  auto kept = main.file.release();
  { auto dropped = std::move(main); }
  EXPECT_TRUE(std::filesystem::exists(kept)) << "a released download stays";
}

// A one-step script makes the job complete at the first status read, so its result file exists.
TEST_F(ImageGenerationClientTest, AJobFileIsReadAgainAfterAReadTimeout) {
  ImageGenerationJobSubmission job;
  job.request_id = "req-r";
  FakeJobScript done_at_once;
  done_at_once.steps = {"completed"};
  fake.queue_job_script(done_at_once);
  auto id = client().submit_image_generation_to_admin("alice", job).payload["id"].get<std::int64_t>();
  client().get_image_generation_job_from_admin("alice", id);
  const auto path = JOBS + "/" + std::to_string(id) + "/files/results/0";
  timings.image_generation_download_read_timeout = 300ms;
  client_.reset();
  // Only the first download attempt meets silence. The retry gets the file, giving two requests
  // and one file on disk.
  fake.push(path, FakeAction::silence());
  auto file = client().download_image_generation_file_from_admin("alice", id, "results", 0, downloads.path());
  EXPECT_EQ(file.status_code, 200);
  EXPECT_EQ(fake.count(path), 2u);
  EXPECT_EQ(files_in(downloads.path()), 1u) << "the timed-out attempt left no file";
}

TEST_F(ImageGenerationClientTest, A12MegabyteUploadArrivesWholeInChunks) {
  // Creates an upload only to move the fake's id counter, per the comment that the next id holds a
  // "/".
  client().create_image_generation_upload(1, "first.png");  // ids alternate; the next one holds a "/"
  auto created = client().create_image_generation_upload(12 * 1024 * 1024, "");
  auto id = created.payload["upload_id"].get<std::string>();
  ASSERT_NE(id.find('/'), std::string::npos);
  // An empty file name is sent as "main.png".
  EXPECT_EQ(fake.requests(UPLOADS).back().json_body(),
            json({{"total_size", 12 * 1024 * 1024}, {"filename", "main.png"}}));

  std::string whole;
  // Each byte depends on its index and on its 4096-byte block, so a chunk stored at the wrong
  // offset changes the assembled text.
  for (int i = 0; i < 12 * 1024 * 1024; ++i) whole += static_cast<char>((i * 7 + i / 4096) & 0xFF);
  const std::size_t chunk = 4 * 1024 * 1024;
  // 12 MiB in 4 MiB chunks: indexes 0, 1 and 2.
  for (std::size_t i = 0; i * chunk < whole.size(); ++i)
    client().upload_image_generation_chunk(id, static_cast<std::int64_t>(i), whole.substr(i * chunk, chunk));
  EXPECT_EQ(fake.uploads().assembled(id), whole);

  auto chunks = fake.requests();
  auto sent = std::find_if(chunks.begin(), chunks.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(sent, chunks.end());
  // The "/" in the upload id is escaped as %2F, so the id stays one path segment.
  EXPECT_EQ(sent->target, UPLOADS + "/up%2F2/chunks/0") << "the id is one path segment";
  EXPECT_EQ(sent->header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent->authorization, session_header());

  // A negative index is sent as 0 and replaces the first chunk.
  client().upload_image_generation_chunk(id, -5, "X");
  // Chunk 0 is now the single byte "X", followed by the first byte of chunk 1.
  EXPECT_EQ(fake.uploads().assembled(id)->substr(0, 2), "X" + whole.substr(chunk, 1));
}

// With a gateway configured, uploads go there first. Only a refused connection or a silent gateway
// sends them to the administration server. Any answer from the gateway, even a 400, is final.
TEST_F(ImageGenerationClientTest, UploadsTryTheGatewayThenTheServerOnlyWhenTheGatewayDidNotAnswer) {
  timings.image_generation_upload_read_timeout = 300ms;
  struct Case {
    const char* name;
    std::string gateway;
    bool silent;    // the gateway takes the connection and says nothing
    bool refuses;   // the gateway answers 400
    bool at_admin;  // landed at the administration server
  };
  const std::vector<Case> cases = {
      {"gateway answers", edge.url(), false, false, false},
      {"gateway refuses connections", "http://127.0.0.1:" + std::to_string(lumidrel::testing::free_port()), false,
       false, true},
      {"gateway silent", edge.url(), true, false, true},
      {"gateway says 400", edge.url(), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge.clear_scripts();
    fake.clear_requests();
    edge.clear_requests();
    // The trailing slash is added to the configured gateway URL, and the expected upload paths
    // carry no double slash.
    options.edge_upload_gateway_url = c.gateway + "/";
    // A new client, so this case's options are used.
    client_.reset();
    if (c.silent) edge.set_reply(UPLOADS, FakeAction::silence());
    if (c.refuses) {
      edge.set_reply(UPLOADS, FakeAction::reply(400, R"({"error":"不收"})"));
      auto e = error_of([&] { client().create_image_generation_upload(10, "a.png"); });
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(std::string(e.message()), "不收");
      EXPECT_EQ(fake.count(UPLOADS), 0u) << "an answer from the gateway is final";
      continue;
    }
    auto id = client().create_image_generation_upload(10, "a.png").payload["upload_id"].get<std::string>();
    // In the silent case the chunk upload must also fall back, not only the creation.
    if (c.silent) edge.set_reply(UPLOADS + "/" + id + "/chunks/0", FakeAction::silence());
    client().upload_image_generation_chunk(id, 0, "0123456789");
    auto& store = c.at_admin ? fake.uploads() : edge.uploads();
    EXPECT_EQ(store.assembled(id), "0123456789");
    auto admin_uploads = fake.requests();
    EXPECT_EQ(std::any_of(admin_uploads.begin(), admin_uploads.end(),
                          [](const auto& r) { return r.path.rfind(UPLOADS, 0) == 0; }),
              c.at_admin);
    if (!c.at_admin) {
      EXPECT_EQ(edge.requests(UPLOADS).at(0).authorization, session_header()) << "the gateway gets the session";
    }
  }
}

TEST_F(ImageGenerationClientTest, UploadCreationRefusals) {
  fake.push(UPLOADS, FakeAction::reply(404, "{}"));
  auto e = error_of([&] { client().create_image_generation_upload(10, "a.png"); });
  EXPECT_EQ(e.status_code(), 404);
  EXPECT_EQ(e.code(), "EDGE_UPLOAD_UNSUPPORTED");
  fake.push(UPLOADS, FakeAction::reply(200, R"({"success":true,"upload_id":""})"));
  e = error_of([&] { client().create_image_generation_upload(10, "a.png"); });
  EXPECT_EQ(e.status_code(), 502);
  EXPECT_EQ(e.code(), "EDGE_UPLOAD_FAILED");
}

// Each round signs in again, then the fake voids all sessions. Every call kind must surface 401
// CLIENT_SESSION_INVALID and empty the remote session.
TEST_F(ImageGenerationClientTest, A401FromAnyCallSignsTheSessionOut) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"configuration", [&] { client().get_image_generation_config_from_admin("v1"); }},
      {"job status", [&] { client().get_image_generation_job_from_admin("alice", 1); }},
      {"chunk", [&] { client().upload_image_generation_chunk("u", 0, "x"); }},
      {"job file",
       [&] { client().download_image_generation_file_from_admin("alice", 1, "main", 0, downloads.path()); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(admin().auth_via_admin("alice", "alice-pass-1"));
    ASSERT_FALSE(admin().remote_session().token.empty());
    fake.expire_sessions();
    auto e = error_of(call);
    EXPECT_EQ(e.status_code(), 401);
    EXPECT_EQ(e.code(), "CLIENT_SESSION_INVALID");
    EXPECT_EQ(admin().remote_session().token, "");
  }
  // The file download that met the 401 left nothing behind.
  EXPECT_EQ(files_in(downloads.path()), 0u);
}

// An error answer keeps its status, code, text and whole body. A 409 is classed as a conflict, and
// the session survives because only a 401 signs out.
TEST_F(ImageGenerationClientTest, AnErrorAnswerPassesWithItsCodeMessageAndPayload) {
  fake.push(JOBS + "/5", FakeAction::reply(409, R"({"code":"JOB_CONFLICT","error":"任务冲突","id":5})"));
  auto e = error_of([&] { client().get_image_generation_job_from_admin("alice", 5); });
  EXPECT_EQ(e.status_code(), 409);
  EXPECT_EQ(e.code(), "JOB_CONFLICT");
  EXPECT_EQ(std::string(e.message()), "任务冲突");
  EXPECT_EQ(e.payload()["id"], 5);
  EXPECT_EQ(e.kind(), core::ErrorKind::Conflict);
  EXPECT_FALSE(admin().remote_session().token.empty()) << "only a 401 signs out";
}

// The result is fetched straight from the gateway with the grant's own token and its id in the
// x-image-grant-id header, not with the administration session.
TEST_F(ImageGenerationClientTest, AnEdgeResultIsFetchedWithTheGrantFromItsGateway) {
  auto g = grant();
  auto job = edge.add_completed_job(g["grant_id"], FakeJobScript{}, 2);
  auto file = client().fetch_image_generation_edge_result(edge.result_url(job, 1), g["grant_id"], g["access_token"],
                                                          downloads.path());
  EXPECT_EQ(file.status_code, 200);
  EXPECT_EQ(file.content_type, "image/png");
  EXPECT_EQ(core::read_file(file.file.path()), edge.result_bytes(job, 1));
  auto sent = edge.requests().back();
  EXPECT_EQ(sent.authorization, "Bearer " + g["access_token"].get<std::string>());
  EXPECT_EQ(sent.header("x-image-grant-id"), g["grant_id"]);
}

TEST_F(ImageGenerationClientTest, AnEdgeResultOutsideTheGrantsGatewayIsRefusedBeforeAnyRequest) {
  auto g = grant();
  const std::string id = g["grant_id"], token = g["access_token"];
  auto job = edge.add_completed_job(id);
  const auto url = edge.result_url(job, 0);
  const auto path = url.substr(edge.url().size());
  // The fake now hands out grants that expired long ago, and `grant` still returns one. The expiry
  // is enforced when a result is fetched, not when the grant is issued.
  fake.set_grant_overrides({{"expires_at", "2000-01-01T00:00:00Z"}});
  auto expired = grant("req-expired");
  struct Case {
    const char* name;
    std::string url, grant_id, token, message;
  };
  const std::string outside = "结果图片地址不在允许的网关范围内";
  const std::vector<Case> cases = {
      {"no address", " ", id, token, "结果图片地址无效"},
      {"unknown grant", url, "grant-999", token, outside},
      {"another grant's token", url, id, "not-the-token", outside},
      {"expired grant", url, expired["grant_id"], expired["access_token"], outside},
      {"another host", "https://localhost:" + std::to_string(edge.port()) + path, id, token, outside},
      {"another port", "https://127.0.0.1:" + std::to_string(fake.port()) + path, id, token, outside},
      {"plain http", "http://127.0.0.1:" + std::to_string(edge.port()) + path, id, token, outside},
      {"a user part", "https://x@127.0.0.1:" + std::to_string(edge.port()) + path, id, token, outside},
  };
  edge.clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e =
        error_of([&] { client().fetch_image_generation_edge_result(c.url, c.grant_id, c.token, downloads.path()); });
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(e.code(), "EDGE_RESULT_UNAVAILABLE");
    EXPECT_EQ(std::string(e.message()), c.message);
  }
  // `count("")` covers every path, so no case reached the gateway.
  EXPECT_EQ(edge.count(""), 0u);
  EXPECT_EQ(files_in(downloads.path()), 0u);
}

TEST_F(ImageGenerationClientTest, AnEdgeResultOverTheLimitIsRefusedAndLeavesNoFile) {
  struct Case {
    bool chunked;  // no length announced
    std::uint64_t limit;
    bool ok;
  };
  // Results of 1000 bytes against limits of 1000 and 999, each sent with a Content-Length and
  // chunked. Equal to the limit passes; one byte less refuses with 413.
  const std::vector<Case> cases = {{false, 1000, true}, {false, 999, false}, {true, 1000, true}, {true, 999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chunked ? "chunked, " : "with a length, ") + std::to_string(c.limit));
    options.edge_result_max_bytes = c.limit;
    // A new client picks up this case's limit.
    client_.reset();
    auto g = grant();
    FakeJobScript script;
    script.result_bytes = std::string(1000, 'r');
    script.chunked = c.chunked;
    auto job = edge.add_completed_job(g["grant_id"], script);
    auto fetch = [&] {
      return client().fetch_image_generation_edge_result(edge.result_url(job, 0), g["grant_id"], g["access_token"],
                                                         downloads.path());
    };
    if (c.ok) {
      EXPECT_EQ(fetch().file.size(), 1000u);
    } else {
      auto e = error_of(fetch);
      EXPECT_EQ(e.status_code(), 413);
      EXPECT_EQ(e.code(), "EDGE_RESULT_TOO_LARGE");
      EXPECT_EQ(std::string(e.message()), "结果图片过大，无法导入");
    }
    // No file remains even after a successful fetch, because the returned download is dropped at
    // the end of its expression and deletes its file.
    EXPECT_EQ(files_in(downloads.path()), 0u);
  }
  // The default limit is 2 GiB, 2^31 bytes.
  EXPECT_EQ(ImageGenerationClientOptions{}.edge_result_max_bytes, 2147483648ULL);
}

// Index 3 is past the fake job's results, so the gateway refuses it. The gateway's 404 is kept as
// the status, under EDGE_RESULT_UNAVAILABLE.
TEST_F(ImageGenerationClientTest, AnEdgeResultTheGatewayRefusesIsAnError) {
  auto g = grant();
  auto job = edge.add_completed_job(g["grant_id"]);
  auto e = error_of([&] {
    client().fetch_image_generation_edge_result(edge.result_url(job, 3), g["grant_id"], g["access_token"],
                                                downloads.path());
  });
  EXPECT_EQ(e.status_code(), 404);
  EXPECT_EQ(e.code(), "EDGE_RESULT_UNAVAILABLE");
  EXPECT_EQ(std::string(e.message()), "结果图片读取失败，请稍后重试");
  EXPECT_EQ(files_in(downloads.path()), 0u);
}

// With room for two grants, the third one pushes out "a", whose 600 s lifetime ends before the 900
// s of "b" and "c".
TEST_F(ImageGenerationClientTest, RememberedGrantsAreBoundedAndTheSoonestToEndGoFirst) {
  options.remembered_grants_max = 2;
  fake.set_grant_lifetime(600s);
  auto first = grant("a");
  fake.set_grant_lifetime(900s);
  auto second = grant("b");
  auto third = grant("c");
  EXPECT_FALSE(client().remembered_gateway_url(first["grant_id"]));
  EXPECT_TRUE(client().remembered_gateway_url(second["grant_id"]));
  EXPECT_TRUE(client().remembered_gateway_url(third["grant_id"]));
}

// A missing result count is sent as null. A 405 from the report endpoint gives a 200 with
// `success` false and EDGE_UNSUPPORTED rather than an error, while a 500 throws. Persist-event
// reports never throw: they return false on a failed answer or when there is no address.
TEST_F(ImageGenerationClientTest, ReceiptsAndPersistenceReports) {
  EdgeTaskReceipt receipt{"grant-1", "edge-9", "completed", "req-1", 1234, std::nullopt};
  auto answer = client().report_image_generation_edge_task_to_admin("alice", receipt);
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.payload, json({{"success", true}, {"edge_job_id", "edge-9"}, {"status", "completed"}}));
  auto sent = fake.requests("/api/image-generation/edge/reports").at(0).json_body();
  EXPECT_EQ(sent["elapsed_ms"], 1234);
  EXPECT_TRUE(sent["result_count"].is_null());
  EXPECT_EQ(sent["protocol_version"], 1);

  fake.push("/api/image-generation/edge/reports", FakeAction::reply(405, "{}"));
  answer = client().report_image_generation_edge_task_to_admin("alice", receipt);
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.payload, json({{"success", false}, {"code", "EDGE_UNSUPPORTED"}}));
  fake.push("/api/image-generation/edge/reports", FakeAction::reply(500, R"({"error":"坏了"})"));
  EXPECT_EQ(error_of([&] { client().report_image_generation_edge_task_to_admin("alice", receipt); }).status_code(),
            500);

  PersistEvent event{"persist_failed", "req-1", "edge-9", "img2img-x.png", "磁盘已满"};
  EXPECT_TRUE(client().report_image_generation_persist_event_to_admin("alice", event));
  auto report = fake.requests("/api/image-generation/client-reports").at(0).json_body();
  EXPECT_EQ(report["event"], "persist_failed");
  EXPECT_EQ(report["detail"], "磁盘已满");
  EXPECT_EQ(report["client_version"], std::string(config::CLIENT_VERSION));
  fake.push("/api/image-generation/client-reports", FakeAction::reply(500, "{}"));
  EXPECT_FALSE(client().report_image_generation_persist_event_to_admin("alice", event));
  address.set("");
  EXPECT_FALSE(client().report_image_generation_persist_event_to_admin("alice", event));
  EXPECT_EQ(error_of([&] { client().report_image_generation_edge_task_to_admin("alice", receipt); }).code(),
            "ADMIN_NOT_CONFIGURED");
}

// Every proxy variable points at a port with nothing behind it, and no_proxy is unset. The
// configuration read, grant, upload and result fetch can only succeed by connecting directly.
TEST_F(ImageGenerationClientTest, EveryExchangeBypassesTheEnvironmentsProxy) {
  const auto dead = "http://127.0.0.1:" + std::to_string(lumidrel::testing::free_port());
  ScopedEnv http_proxy("http_proxy", dead.c_str());
  ScopedEnv https_proxy("https_proxy", dead.c_str());
  ScopedEnv https_proxy_upper("HTTPS_PROXY", dead.c_str());
  ScopedEnv all_proxy("ALL_PROXY", dead.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  options.edge_upload_gateway_url = edge.url();

  EXPECT_TRUE(client().get_image_generation_config_from_admin());
  auto g = grant();
  auto id = client().create_image_generation_upload(3).payload["upload_id"].get<std::string>();
  client().upload_image_generation_chunk(id, 0, "abc");
  EXPECT_EQ(edge.uploads().assembled(id), "abc");
  auto job = edge.add_completed_job(g["grant_id"]);
  EXPECT_EQ(client()
                .fetch_image_generation_edge_result(edge.result_url(job, 0), g["grant_id"], g["access_token"],
                                                    downloads.path())
                .status_code,
            200);
}

}  // namespace
}  // namespace lumidrel::admin_client
