// The image workspace history on a real database file.
#include "storage/img2img_history.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

class Img2ImgHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { db.init_db(); }

  std::string updated_at(const std::string& request_id) {
    auto st = db.get_db().query("SELECT updated_at FROM img2img_history WHERE request_id = ?", {request_id});
    return st.step() ? st.text("updated_at") : "";
  }

  lumidrel::testing::TempDir dir;
  Database db{dir.path() / "data.db"};
  Img2ImgHistory history{db};
};

TEST_F(Img2ImgHistoryTest, ARepeatWritesOnlyWhatIsNewAndRenewsUpdatedAt) {
  history.record("ann", {.request_id = "r1",
                         .prompt = "a red fox",
                         .model = "m1",
                         .ratio = "3:2",
                         .count = 2,
                         .preserve_ratio = 1,
                         .status = "queued"});
  history.record("ann", {.request_id = "r1", .job_id = "1042"});
  // Stands for a write a while ago: CURRENT_TIMESTAMP counts whole seconds.
  db.get_db().run("UPDATE img2img_history SET updated_at = '2000-01-01 00:00:00'");
  history.record("ann", {.request_id = "r1", .preserve_ratio = 0, .status = "completed", .elapsed_ms = 41250});

  const auto jobs = history.list("ann");
  ASSERT_EQ(jobs.size(), 1u);
  const auto& row = jobs[0];
  EXPECT_EQ(row["prompt"], "a red fox");
  EXPECT_EQ(row["model"], "m1");
  EXPECT_EQ(row["ratio"], "3:2");
  EXPECT_EQ(row["count"], 2);
  EXPECT_EQ(row["preserve_ratio"], 0);  // 0 is a value, not "nothing new"
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["elapsed_ms"], 41250);
  EXPECT_EQ(row["job_id"], "1042");  // known once, kept by later writes
  EXPECT_EQ(row["model_config_id"], "");
  EXPECT_NE(updated_at("r1"), "2000-01-01 00:00:00");
  EXPECT_TRUE(row["created_at"].is_string());
}

TEST_F(Img2ImgHistoryTest, ListsTheAccountsNewestFiftyWithDefaultsForEmptyNumbers) {
  // 53 rows in one statement (one commit each would take a second), with
  // the empty numbers an older page's rows have.
  db.get_db().exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 52) "
      "INSERT INTO img2img_history (account, request_id, count, preserve_ratio) SELECT 'ann', 'r' || i, NULL, NULL "
      "FROM n");
  history.record("bob", {.request_id = "r0", .prompt = "bob's"});
  const auto jobs = history.list("ann");
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs[0]["request_id"], "r52");
  EXPECT_EQ(jobs[49]["request_id"], "r3");
  EXPECT_EQ(jobs[0]["count"], 1);
  EXPECT_EQ(jobs[0]["preserve_ratio"], 0);
  EXPECT_TRUE(jobs[0]["elapsed_ms"].is_null());
  EXPECT_EQ(history.list("bob")[0]["prompt"], "bob's");

  EXPECT_EQ(history.remove("ann", "r0"), 1);
  EXPECT_EQ(history.remove("ann", "r0"), 0);
  EXPECT_EQ(history.remove_all("ann"), 52);
  EXPECT_EQ(history.list("ann").size(), 0u);
  EXPECT_EQ(history.list("bob").size(), 1u);
}

}  // namespace
}  // namespace lumidrel::storage
