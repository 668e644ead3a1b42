/*
 * Tests the job manager's record lifecycle through create, get, update, cancel, remove and
 * per-account listing. Each test builds its own manager, and a record's JSON form checks all of
 * its fields at once.
 */
#include "jobs/job_manager.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

// Sets only the given fields. An unset optional is what update treats as keep the stored value.
JobFields fields(std::optional<std::string> stage, std::optional<std::string> tool = std::nullopt,
                 std::optional<double> scale = std::nullopt) {
  JobFields f;
  f.stage = std::move(stage);
  f.tool = std::move(tool);
  f.scale = scale;
  return f;
}

TEST(JobManager, CreateUpdateCancelRemove) {
  JobManager jobs;
  auto ref = jobs.create("alice", fields("queued", "cartoon_upscale"));
  // A generated id is 32 lowercase hex digits. The record's JSON lists only set fields, so scale
  // is absent here.
  EXPECT_TRUE(std::regex_match(ref.job_id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ref.account, "alice");
  EXPECT_EQ(json(*jobs.get(ref.job_id)),
            (json{{"job_id", ref.job_id}, {"account", "alice"}, {"stage", "queued"}, {"tool", "cartoon_upscale"}}));

  auto copy = jobs.update(ref.job_id, fields("processing", std::nullopt, 4));
  EXPECT_EQ(copy.fields.stage, "processing");
  EXPECT_EQ(copy.fields.tool, "cartoon_upscale");  // fields not given are kept
  copy.fields.stage = "tampered";
  EXPECT_EQ(jobs.get(ref.job_id)->fields.stage, "processing");  // callers only ever hold copies

  // Cancel turns only the stage into canceling and sets cancel_requested. The tool and scale
  // written earlier stay.
  auto canceled = jobs.cancel(ref.job_id);
  EXPECT_EQ(json(canceled), (json{{"job_id", ref.job_id},
                                  {"account", "alice"},
                                  {"stage", "canceling"},
                                  {"tool", "cartoon_upscale"},
                                  {"scale", 4},
                                  {"cancel_requested", true}}));

  // Ids the manager does not hold make update and cancel throw out_of_range instead of adding a
  // record.
  EXPECT_THROW(jobs.update("unknown", fields("x")), std::out_of_range);
  EXPECT_THROW(jobs.cancel("unknown"), std::out_of_range);

  // remove hands back the record it took out, so a second remove finds nothing.
  EXPECT_EQ(jobs.remove(ref.job_id)->fields.stage, "canceling");
  EXPECT_FALSE(jobs.get(ref.job_id));
  EXPECT_FALSE(jobs.remove(ref.job_id));
}

TEST(JobManager, GivenJobIdAndPerAccountListing) {
  JobManager jobs;
  // The third argument fixes the job id instead of generating one, and empty braces set no fields.
  auto a = jobs.create("alice", {}, "fixed-id");
  EXPECT_EQ(a.job_id, "fixed-id");
  EXPECT_EQ(jobs.get("fixed-id")->account, "alice");
  jobs.create("bob");
  jobs.create("alice");
  auto mine = jobs.for_account("alice");
  ASSERT_EQ(mine.size(), 2u);
  for (const auto& r : mine) EXPECT_EQ(r.account, "alice");
  EXPECT_TRUE(jobs.for_account("nobody").empty());
}

}  // namespace
}  // namespace lumidrel::jobs
