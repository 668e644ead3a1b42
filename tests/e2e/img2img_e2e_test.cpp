// The installed program's image workspace against the fake administration
// server and the fake https edge gateway in this process, the test playing
// the page: a server job from submission to results served from the uploads
// folder, and an edge job from its grant, through a chunked upload of a large
// main image, the page's own exchange with the gateway, the import of its
// results, to the receipt and the persistence report.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakes/fake_admin_server.hpp"
#include "fakes/fake_edge_gateway.hpp"
#include "net/http_client.hpp"
#include "support/page_session.hpp"
#include "support/server_process.hpp"

namespace lumidrel::testing::img2img_e2e {
namespace {

using json = nlohmann::json;

// Path prefix under which the fake administration server records the image service's calls; the
// edge test reads the grant, the edge report and the client report back from it.
const std::string SERVICE = "/api/image-generation";

using WorkspacePage = PageSession;

// Each test gets fresh fakes, a program process pointed at them, and a page signed in as alice;
// the program's only way to those fakes is through the environment set in SetUp.
class Img2ImgE2E : public ::testing::Test {
 protected:
  // The order matters: both fakes must be running before their URLs and CA file go into the
  // options, and the page needs the server's port, so it comes last.
  void SetUp() override {
    ASSERT_TRUE(edge.start());
    ASSERT_TRUE(admin.start());
    // The gateway is attached to the administration fake before any grant is asked for.
    admin.attach_edge_gateway(&edge);
    admin.add_account("alice", "Alice-Pass-1");
    ServerProcess::Options opts;
    opts.env["ADMIN_SERVER_URL"] = admin.url();
    // Uploads go to the gateway, which the program trusts through the
    // test-only authority, as it does for edge results.
    opts.env["CLIENT_EDGE_UPLOAD_GATEWAY_URL"] = edge.url();
    opts.env["LUMIDREL_TEST_EXTRA_CA_FILE"] = edge.ca_file();
    opts.env["DISABLE_RATE_LIMIT"] = "1";
    // The server is optional so that it can be built here, once the fakes' URLs exist, rather than
    // when the fixture is constructed.
    server.emplace(opts);
    page.emplace(server->port(), "alice", "Alice-Pass-1");
  }
  // Teardown runs in reverse: the page lets go before the program stops, and the program stops
  // before the fakes it talks to disappear.
  void TearDown() override {
    page.reset();
    if (server) server->stop();
    admin.stop();
    edge.stop();
  }

  // The page's own request to the gateway, with the grant's token.
  httplib::Result at_gateway(const std::string& method, const std::string& path, const json& grant,
                             const json& body = nullptr) {
    // This TLS client verifies the gateway against the fake's own CA file and bypasses the
    // program, just as the page talks to the gateway directly.
    httplib::SSLClient cli("127.0.0.1", edge.port());
    cli.set_ca_cert_path(edge.ca_file().c_str());
    cli.enable_server_certificate_verification(true);
    httplib::Headers headers = {{"Authorization", "Bearer " + grant["access_token"].get<std::string>()}};
    // Only "POST" sends a JSON body; any other method string is sent as a GET without one.
    if (method == "POST") return cli.Post(path.c_str(), headers, body.dump(), "application/json");
    return cli.Get(path.c_str(), headers);
  }

  // The members are destroyed in reverse order of declaration, so the page and server optionals go
  // before admin and edge.
  fakes::FakeEdgeGateway edge;
  fakes::FakeAdminServer admin;
  std::optional<ServerProcess> server;
  std::optional<WorkspacePage> page;
};

TEST_F(Img2ImgE2E, AServerJobFromSubmissionToItsLocalResults) {
  const std::string main_png = fakes::make_fake_png(40, 30, 3);
  auto [status, job] = page->post_form("/api/img2img/tasks", {{"main_image", main_png, "main.png", "image/png"},
                                                              {"model", "m1", "", ""},
                                                              {"prompt", "一只猫", "", ""},
                                                              {"count", "2", "", ""}});
  // 202 means the job was accepted and will run after this answer, so its results have to be
  // polled for.
  ASSERT_EQ(status, 202) << job;
  const std::int64_t id = job["id"];
  ASSERT_EQ(admin.image_jobs().at(0).account, "alice");

  // Polled as the page polls, until the job is done.
  json done;
  // There are at most 20 polls with no pause between them; if the job never completes, done stays
  // null and the assertion below fails.
  for (int poll = 0; poll < 20 && done.is_null(); ++poll) {
    auto [code, answer] = page->get("/api/img2img/tasks/" + std::to_string(id));
    ASSERT_EQ(code, 200) << answer;
    if (answer["status"] == "completed") done = answer;
  }
  ASSERT_FALSE(done.is_null());
  auto files = done["local_result_files"];
  ASSERT_EQ(files.size(), 2u) << done;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(files[i]["index"], i);
    auto served = page->raw_get(files[i]["url"].get<std::string>());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
    // The expected bytes are the fake's 64 × 48 output, with the third argument derived from the
    // job id and the index; for id 1, the two results use 8 and 9.
    EXPECT_EQ(served->body, fakes::make_fake_png(64, 48, static_cast<std::uint32_t>(id * 8 + i)));
  }
  // With thumb=1 the same stored result is served as a JPEG preview, even though the original is a
  // PNG.
  auto preview = page->raw_get("/api/img2img/local-results/" + files[0]["filename"].get<std::string>() + "?thumb=1");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->get_header_value("Content-Type"), "image/jpeg");
}

TEST_F(Img2ImgE2E, AnEdgeJobFromItsGrantToItsReports) {
  // The grant, for the signed-in account.
  auto [grant_status, grant] = page->post(
      "/api/img2img/edge-grants", {{"request_id", "req-e2e"}, {"model", "m1"}, {"count", 2}, {"has_main_image", true}});
  ASSERT_EQ(grant_status, 200) << grant;
  EXPECT_EQ(admin.requests(SERVICE + "/edge/grants").at(0).json_body()["account"], "alice");

  // A main image too large for one request goes up in chunks of the
  // service's size.
  const std::string main_png = fakes::make_fake_png(2000, 2000, 9);
  // The image has to exceed 12,000,000 bytes so that it cannot go up in one request; at the
  // service's chunk size it takes exactly three chunks.
  ASSERT_GT(main_png.size(), 12'000'000u);
  auto [created_status, created] =
      page->post("/api/img2img/uploads", {{"total_size", main_png.size()}, {"filename", "main.png"}});
  ASSERT_EQ(created_status, 200) << created;
  const std::string upload_id = created["upload_id"];
  const std::size_t chunk_size = created["chunk_size"];
  std::size_t chunks = 0;
  // The offset and the chunk number advance together, so chunks ends as the count; the last substr
  // is shorter than chunk_size.
  for (std::size_t offset = 0; offset < main_png.size(); offset += chunk_size, ++chunks) {
    // The upload id is URL-encoded because it forms one path segment.
    auto [code, answer] =
        page->put("/api/img2img/uploads/" + net::url_encode(upload_id) + "/chunks/" + std::to_string(chunks),
                  main_png.substr(offset, chunk_size));
    ASSERT_EQ(code, 200) << answer;
  }
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(edge.uploads().assembled(upload_id), main_png) << "arrived whole at the gateway";

  // The page's own exchange with the gateway.
  auto submitted = at_gateway(
      "POST", grant["submit_path"], grant,
      {{"request_id", "req-e2e"}, {"prompt", "一只猫"}, {"model", "m1"}, {"count", 2}, {"main_upload_id", upload_id}});
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  const std::string edge_job = json::parse(submitted->body)["job_id"];
  json status = json::object();
  std::string status_path = grant["status_path"];
  // The 8 is the length of "{job_id}", which is replaced with the gateway's job id to form the
  // real status path.
  status_path.replace(status_path.find("{job_id}"), 8, edge_job);
  // Status starts as an empty object, so value("status", "") is empty and the loop polls at least
  // once, up to 20 times.
  for (int poll = 0; poll < 20 && status.value("status", "") != "completed"; ++poll) {
    auto polled = at_gateway("GET", status_path, grant);
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->status, 200) << polled->body;
    status = json::parse(polled->body);
  }
  ASSERT_EQ(status["status"], "completed");
  ASSERT_EQ(status["results"].size(), 2u);

  // Each result crosses the slow link once: the program fetches it.
  std::vector<std::string> names;
  for (const auto& result : status["results"]) {
    // The import hands the program the download URL, grant id and token, so the program fetches
    // the result from the gateway itself and stores it under uploads.
    auto [code, stored] = page->post("/api/img2img/import-result", {{"download_url", result["download_url"]},
                                                                    {"index", result["index"]},
                                                                    {"edge_job_id", edge_job},
                                                                    {"grant_id", grant["grant_id"]},
                                                                    {"access_token", grant["access_token"]}});
    ASSERT_EQ(code, 200) << stored;
    EXPECT_EQ(stored["index"], result["index"]);
    auto served = page->raw_get(stored["url"].get<std::string>());
    ASSERT_TRUE(served);
    // The bytes served back from the program must equal what the gateway produced for that index.
    EXPECT_EQ(served->body, edge.result_bytes(edge_job, result["index"].get<int>()).value());
    names.push_back(stored["filename"]);
  }

  // The receipt is forwarded to the administration server with the signed-in account added; the
  // program's answer echoes only the edge job id and the status.
  auto [receipt_status, receipt] = page->post("/api/img2img/edge-reports", {{"status", "completed"},
                                                                            {"grant_id", grant["grant_id"]},
                                                                            {"edge_job_id", edge_job},
                                                                            {"request_id", "req-e2e"},
                                                                            {"elapsed_ms", 4200},
                                                                            {"result_count", 2}});
  ASSERT_EQ(receipt_status, 200) << receipt;
  EXPECT_EQ(receipt, json({{"success", true}, {"edge_job_id", edge_job}, {"status", "completed"}}));
  auto receipt_seen = admin.requests(SERVICE + "/edge/reports").at(0).json_body();
  EXPECT_EQ(receipt_seen["account"], "alice");
  EXPECT_EQ(receipt_seen["result_count"], 2);
  EXPECT_EQ(receipt_seen["elapsed_ms"], 4200);

  // The persistence report ends up at the client-reports route, and forwarded: true confirms that
  // it reached the administration server.
  auto [persist_status, persisted] = page->post(
      "/api/img2img/persist-reports",
      {{"event", "persist_ok"}, {"request_id", "req-e2e"}, {"edge_job_id", edge_job}, {"filename", names[0]}});
  ASSERT_EQ(persist_status, 200);
  EXPECT_EQ(persisted, json({{"success", true}, {"forwarded", true}}));
  auto persist_seen = admin.requests(SERVICE + "/client-reports").at(0).json_body();
  EXPECT_EQ(persist_seen["account"], "alice");
  EXPECT_EQ(persist_seen["event"], "persist_ok");
  EXPECT_EQ(persist_seen["filename"], names[0]);
}

}  // namespace
}  // namespace lumidrel::testing::img2img_e2e
