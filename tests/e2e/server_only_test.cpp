// The real program, installed into a temporary folder and run as the server-only role.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/server_process.hpp"

namespace lumidrel::testing {
namespace {

using json = nlohmann::json;

// ServerProcess is constructed with default options, so it is expected to be ready before the
// checks run; they require the start-up to leave an uploads folder, an rh_cache folder and an
// updater file in the base directory.
TEST(ServerOnly, ServesThePageAndTheShellRoutesThenStopsCleanly) {
  ServerProcess server;
  EXPECT_TRUE(std::filesystem::is_directory(server.base_dir() / "uploads"));
  EXPECT_TRUE(std::filesystem::is_directory(server.base_dir() / "rh_cache"));
  EXPECT_TRUE(std::filesystem::is_regular_file(server.base_dir() / "updater"));

  httplib::Client cli("127.0.0.1", server.port());
  auto status = cli.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Before any login the status route must report unverified, and the body is compared byte for
  // byte, so key order and spacing are part of the contract.
  EXPECT_EQ(status->body, R"({"verified":false})");

  auto tutorial = cli.Get("/api/tutorial");
  ASSERT_TRUE(tutorial);
  EXPECT_EQ(tutorial->status, 401);
  EXPECT_EQ(tutorial->body, R"({"code":"NO_LOGIN","error":"\u8bf7\u5148\u767b\u5f55"})");

  auto tools = cli.Get("/api/tools");
  ASSERT_TRUE(tools);
  // Only the number of tool entries is checked: the body must parse as a JSON container holding
  // exactly six elements.
  EXPECT_EQ(json::parse(tools->body).size(), 6u);

  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"(name="app-nonce" content="([A-Za-z0-9_-]+)\")")));
  // The nonce uses the base64url alphabet without padding, and 43 such characters carry 256 bits,
  // so this pins the nonce at 32 bytes.
  EXPECT_EQ(m[1].str().size(), 43u);
  // The version query must start with a nonzero digit and have at least two digits, so a missing,
  // zero or one-digit version fails.
  EXPECT_TRUE(std::regex_search(page->body, std::regex(R"(/static/js/main\.js\?v=[1-9][0-9]+)")));
  EXPECT_TRUE(std::regex_search(page->body, std::regex(R"(/static/css/style\.css\?v=[1-9][0-9]+)")));

  auto unknown = cli.Get("/api/nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "application/json");

  // A clean stop is expected to report exit status 0, and the output is read only after stopping
  // so that it is complete.
  EXPECT_EQ(server.stop(), 0);
  auto out = server.output();
  const std::string rule(50, '=');
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port());
  // The banner is a row of 50 '=' signs, a name line, the backend address line with the port the
  // test connects to, and a second row of 50 '=' signs.
  auto banner = out.find(rule + "\n  Quorvane\n  后端服务: " + address + "\n" + rule);
  EXPECT_NE(banner, std::string::npos) << out;
  // The line a launcher waits for, once the socket listens.
  auto listening = out.find("\n[启动] 服务已就绪 " + address + "\n");
  ASSERT_NE(listening, std::string::npos) << out;
  // The ready line must come after the banner in the output, not before it.
  EXPECT_GT(listening, banner);
}

// OccupiedPort keeps the port bound for the whole test, and wait_ready is off because the program
// is expected to exit instead of becoming ready; wait_exit is given 10000 as its limit.
TEST(ServerOnly, PortAlreadyInUseIsAClearErrorAndNonZeroExit) {
  OccupiedPort taken;
  ServerProcess::Options opts;
  opts.port = taken.port();
  opts.wait_ready = false;
  ServerProcess server(opts);
  int rc = server.wait_exit(10000);
  EXPECT_NE(rc, 0);
  EXPECT_NE(server.output().find("端口已被占用"), std::string::npos) << server.output();
}

TEST(ServerOnly, AnUnusablePortSettingIsRefusedAtStart) {
  ServerProcess::Options opts;
  opts.wait_ready = false;
  opts.env["LUMIDREL_PORT"] = "not-a-port";
  ServerProcess server(opts);
  // An unparsable port setting must end the program with status exactly 1, and the output must
  // name the variable so the cause is visible.
  EXPECT_EQ(server.wait_exit(10000), 1);
  EXPECT_NE(server.output().find("LUMIDREL_PORT"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace lumidrel::testing
