// The installed program: reports land in BASE_DIR's log and the page's budget
// of 20 reports a minute is enforced by the running server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/server_process.hpp"

namespace lumidrel {
namespace {

TEST(DiagnosticsE2E, ReportsAreLoggedAndRateLimited) {
  // Each test starts its own server process with its own base folder, so budgets do not carry over
  // between tests.
  testing::ServerProcess server;
  httplib::Client cli("127.0.0.1", server.port());
  std::string last_id;
  for (int i = 0; i < 20; ++i) {
    // Twenty reports spend the whole per-minute budget; the token field is expected to be redacted
    // in the log.
    auto res = cli.Post("/api/client_error", R"({"event":"e2e","token":"abc"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    last_id = nlohmann::json::parse(res->body)["diag_id"];
  }
  auto refused = cli.Post("/api/client_error", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  // The refusal must name a wait in the Retry-After header.
  EXPECT_FALSE(refused->get_header_value("Retry-After").empty());

  // Counts the log's lines and keeps the last one: one line per accepted report, so the refused
  // report adds none.
  std::ifstream log(server.base_dir() / "client_error.log");
  std::string line, last;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    last = line;
  }
  EXPECT_EQ(lines, 20);
  auto entry = nlohmann::json::parse(last);
  // Entries are appended in order, so the last line belongs to the last accepted report.
  EXPECT_EQ(entry["trace_id"], last_id);
  EXPECT_EQ(entry["extra"]["token"], "[REDACTED]");
}

TEST(DiagnosticsE2E, DisableRateLimitSwitchesLimitingOff) {
  testing::ServerProcess::Options opts;
  // With the switch set in the server's environment, 25 reports, five more than the budget, are
  // all accepted.
  opts.env["DISABLE_RATE_LIMIT"] = "1";
  testing::ServerProcess server(opts);
  httplib::Client cli("127.0.0.1", server.port());
  for (int i = 0; i < 25; ++i) {
    auto res = cli.Post("/api/client_error", "{}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << i;
  }
}

}  // namespace
}  // namespace lumidrel
