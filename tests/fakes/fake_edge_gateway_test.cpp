// The fake edge gateway speaks the page's exchange written down in its
// header, with the grants the fake administration server hands out: the CORS
// preflight, a submission with the grant's token, status polls along the
// job's script and the result with both grant headers.
#include "fakes/fake_edge_gateway.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_admin_server.hpp"

namespace lumidrel::fakes {
namespace {

class FakeEdgeGatewayTest : public ::testing::Test {
 protected:
  // The gateway is started and attached before any grant is asked for, so the grant names this
  // gateway. Then alice logs in, and her session token is used to ask for one grant, whose JSON
  // every test reads.
  void SetUp() override {
    ASSERT_TRUE(edge.start());
    ASSERT_TRUE(admin.start());
    admin.attach_edge_gateway(&edge);
    admin.add_account("alice", "pw-1");
    httplib::Client cli(admin.url());
    auto auth =
        cli.Post("/api/auth_user",
                 json({{"account", "alice"}, {"password", "pw-1"}, {"password_hash", sha256_hex("pw-1")}}).dump(),
                 "application/json");
    ASSERT_TRUE(auth);
    auto token = json::parse(auth->body)["session_token"].get<std::string>();
    auto answer = cli.Post("/api/image-generation/edge/grants", {{"Authorization", "Bearer " + token}},
                           json({{"account", "alice"}, {"request_id", "r1"}, {"protocol_version", 1}}).dump(),
                           "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    grant = json::parse(answer->body);
  }

  // A fresh TLS client is opened for each call and trusts only the gateway's run certificate. Any
  // method other than POST and OPTIONS is sent as GET.
  httplib::Result call(const std::string& method, const std::string& path, httplib::Headers headers,
                       const std::string& body = {}) {
    httplib::SSLClient cli("127.0.0.1", edge.port());
    cli.set_ca_cert_path(edge.ca_file().c_str());
    cli.enable_server_certificate_verification(true);
    if (method == "POST") return cli.Post(path.c_str(), headers, body, "application/json");
    if (method == "OPTIONS") return cli.Options(path.c_str(), headers);
    return cli.Get(path.c_str(), headers);
  }
  httplib::Headers bearer() { return {{"Authorization", "Bearer " + grant["access_token"].get<std::string>()}}; }

  FakeEdgeGateway edge;
  FakeAdminServer admin;
  json grant;
};

// The grant's gateway_url carries a trailing slash, while its paths are the gateway's own
// constants.
TEST_F(FakeEdgeGatewayTest, TheGrantNamesThisGateway) {
  EXPECT_EQ(grant["gateway_url"], edge.url() + "/");
  EXPECT_EQ(grant["submit_path"], FakeEdgeGateway::SUBMIT_PATH);
  EXPECT_EQ(grant["result_path"], FakeEdgeGateway::RESULT_PATH);
}

TEST_F(FakeEdgeGatewayTest, PreflightsPassForAllowedOriginsOnly) {
  auto ok = call("OPTIONS", "/v1/jobs", {{"Origin", "http://127.0.0.1:5000"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5000");
  EXPECT_NE(ok->get_header_value("Access-Control-Allow-Headers").find("X-Image-Grant-Id"), std::string::npos);
  // An origin outside the list is refused with 403. Replacing the list through set_allowed_origins
  // makes the new origin pass.
  auto refused = call("OPTIONS", "/v1/jobs", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  edge.set_allowed_origins({"http://localhost:5123"});
  auto configured = call("OPTIONS", "/v1/jobs", {{"Origin", "http://localhost:5123"}});
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->status, 204);
}

TEST_F(FakeEdgeGatewayTest, AJobGoesFromSubmissionToItsResults) {
  // A request with no bearer token names no live grant, so the submission answers 401.
  auto refused = call("POST", "/v1/jobs", {}, json({{"prompt", "猫"}}).dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The default script sets no result_count, so the submission's count of 2 decides how many
  // results the completed job lists.
  auto submitted = call("POST", "/v1/jobs", bearer(), json({{"prompt", "猫"}, {"count", 2}}).dump());
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200);
  auto job_id = json::parse(submitted->body)["job_id"].get<std::string>();

  std::vector<std::string> statuses;
  json last;
  // Each poll moves the job one step, so three polls see the whole default script.
  for (int i = 0; i < 3; ++i) {
    auto polled = call("GET", "/v1/jobs/" + job_id, bearer());
    ASSERT_TRUE(polled);
    last = json::parse(polled->body);
    statuses.push_back(last["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "processing", "completed"}));
  ASSERT_EQ(last["results"].size(), 2u);
  auto url = last["results"][1]["download_url"].get<std::string>();
  // The download_url must start with the gateway's url. Cutting that prefix leaves the path the
  // TLS client requests.
  ASSERT_EQ(url.rfind(edge.url(), 0), 0u);
  auto path = url.substr(edge.url().size());

  // The bearer token alone does not fetch a result; the same grant's X-Image-Grant-Id header is
  // required too.
  auto without_grant_id = call("GET", path, bearer());
  ASSERT_TRUE(without_grant_id);
  EXPECT_EQ(without_grant_id->status, 401);
  auto headers = bearer();
  headers.emplace("X-Image-Grant-Id", grant["grant_id"].get<std::string>());
  auto result = call("GET", path, headers);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "image/png");
  // The served body must equal what result_bytes reports for index 1 and begin with the eight-byte
  // PNG signature.
  EXPECT_EQ(result->body, edge.result_bytes(job_id, 1));
  EXPECT_EQ(result->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace lumidrel::fakes
