/*
 * Checks the local cartoon-upscale job records in CartoonJobs. start_cartoon_job writes a
 * processing record, and the progress and resizing setters update it while it runs.
 * complete_cartoon_job or fail_cartoon_job replaces it with an ending record, which later setters
 * neither change nor recreate.
 */
#include "jobs/cartoon_jobs.hpp"

#include <gtest/gtest.h>

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

TEST(CartoonJobs, ARunFromStartToEnd) {
  CartoonJobs jobs;
  start_cartoon_job(jobs, "j1", 8);
  // A new job holds the given scale and starts at progress -1, beside the model-loading message.
  EXPECT_EQ(json(*jobs.copy_of("j1")), (json{{"status", "processing"},
                                             {"scale", 8},
                                             {"progress", -1},
                                             {"progress_source", "local"},
                                             {"message", "模型加载中，请稍候..."}}));
  EXPECT_TRUE(set_cartoon_progress(jobs, "j1", 45));
  EXPECT_EQ(jobs.copy_of("j1")->message, "AI 放大中 45%");
  EXPECT_EQ(jobs.copy_of("j1")->progress, 45);
  EXPECT_TRUE(set_cartoon_resizing(jobs, "j1"));
  EXPECT_EQ(jobs.copy_of("j1")->message, "后处理缩放中...");
  // Resizing sets a fixed 96, whatever percent came before.
  EXPECT_EQ(jobs.copy_of("j1")->progress, 96);

  complete_cartoon_job(jobs, "j1", "/uploads/processed_j1.png", "卡通/插画放大");
  // The completed record holds only these four fields; the scale, source and message of the
  // running record are gone.
  const json completed{{"status", "completed"},
                       {"result_url", "/uploads/processed_j1.png"},
                       {"tool_name", "卡通/插画放大"},
                       {"progress", 100}};
  EXPECT_EQ(json(*jobs.copy_of("j1")), completed);
  // The reader may still hand over a line after the end.
  EXPECT_FALSE(set_cartoon_progress(jobs, "j1", 100));
  // Both setters return false on an ended job and leave it exactly as it was.
  EXPECT_FALSE(set_cartoon_resizing(jobs, "j1"));
  EXPECT_EQ(json(*jobs.copy_of("j1")), completed);
}

TEST(CartoonJobs, FailureReplacesTheRecordAndLateLinesCreateNothing) {
  CartoonJobs jobs;
  start_cartoon_job(jobs, "j2", 2);
  set_cartoon_progress(jobs, "j2", 30);
  fail_cartoon_job(jobs, "j2", "本地放大超时（超过 600 秒）");
  // Failure keeps only the status and the error, dropping the 30 percent and the scale.
  EXPECT_EQ(json(*jobs.copy_of("j2")), (json{{"status", "failed"}, {"error", "本地放大超时（超过 600 秒）"}}));
  EXPECT_FALSE(set_cartoon_progress(jobs, "j2", 31));
  EXPECT_EQ(jobs.copy_of("j2")->status, "failed");

  // An unknown id is refused and no record is created for it.
  EXPECT_FALSE(set_cartoon_progress(jobs, "unknown", 10));
  EXPECT_FALSE(jobs.contains("unknown"));
}

}  // namespace
}  // namespace lumidrel::jobs
