// The projections are what the page reads: every field under the name the
// page knows, unset fields left out, and nothing the page must not see.
#include "jobs/records.hpp"

#include <gtest/gtest.h>

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

// The aggregate initializer fills fields in declaration order, which matches the JSON order below.
// Every set field appears under its own name except net_wss_url, which the projection omits.
// cancel_requested shows even as false because it is set.
TEST(Records, ProcessStateShowsEveryFieldButTheFeedAddress) {
  ProcessState s{"polling", "AI处理中... 42.0%",
                 42.0,      1000.5,
                 "t1",      "websocket",
                 1010.25,   "KSampler",
                 "notice",  "wss://feed.example/x",
                 0,         1,
                 2,         3,
                 1001.0,    1050.0,
                 49,        1050.0,
                 4,         1054.0,
                 1056.0,    2,
                 56,        55,
                 false,     "remote cancel failed",
                 "abc.png", "batch-1",
                 "run-1"};
  EXPECT_EQ(json(s), (json{{"stage", "polling"},
                           {"message", "AI处理中... 42.0%"},
                           {"percent", 42.0},
                           {"started_at", 1000.5},
                           {"task_id", "t1"},
                           {"progress_source", "websocket"},
                           {"progress_updated_at", 1010.25},
                           {"current_node", "KSampler"},
                           {"progress_notice", "notice"},
                           {"queue_ahead", 0},
                           {"queue_running_count", 1},
                           {"queue_queued_count", 2},
                           {"queue_total_tasks", 3},
                           {"cloud_started_at", 1001.0},
                           {"cloud_finished_at", 1050.0},
                           {"cloud_elapsed_seconds", 49},
                           {"output_wait_started_at", 1050.0},
                           {"output_wait_seconds", 4},
                           {"download_started_at", 1054.0},
                           {"download_finished_at", 1056.0},
                           {"download_elapsed_seconds", 2},
                           {"total_elapsed_seconds", 56},
                           {"elapsed_seconds", 55},
                           {"cancel_requested", false},
                           {"cancel_error", "remote cancel failed"},
                           {"batch_filename", "abc.png"},
                           {"batch_id", "batch-1"},
                           {"run_token", "run-1"}}));
  // A default record has every field unset, so its JSON is an empty object.
  EXPECT_EQ(json(ProcessState{}), json::object());
}

TEST(Records, BatchItemShowsEveryFieldAndNullMetricsOnceDone) {
  // The fields are filled positionally, in the same order as the JSON below lists them, with none
  // left unset.
  BatchItem item{"alice",
                 "b1",
                 "processing",
                 "polling",
                 "AI处理中...",
                 12.5,
                 "ultra_upscale",
                 100.0,
                 "猫.png",
                 2048,
                 "/uploads/abc.png",
                 101.0,
                 160.0,
                 59,
                 "http",
                 "node",
                 "t1",
                 true,
                 "boom",
                 "processed_x.png",
                 "/uploads/processed_x.png",
                 2.5,
                 40,
                 3,
                 "err"};
  EXPECT_EQ(json(item), (json{{"account", "alice"},
                              {"batch_id", "b1"},
                              {"status", "processing"},
                              {"stage", "polling"},
                              {"message", "AI处理中..."},
                              {"progress", 12.5},
                              {"tool", "ultra_upscale"},
                              {"created_at", 100.0},
                              {"original_name", "猫.png"},
                              {"original_size", 2048},
                              {"original_url", "/uploads/abc.png"},
                              {"started_at", 101.0},
                              {"finished_at", 160.0},
                              {"elapsed_seconds", 59},
                              {"progress_source", "http"},
                              {"current_node", "node"},
                              {"task_id", "t1"},
                              {"cancel_requested", true},
                              {"cancel_error", "boom"},
                              {"result_path", "processed_x.png"},
                              {"result_url", "/uploads/processed_x.png"},
                              {"consume_coins", 2.5},
                              {"cloud_elapsed_seconds", 40},
                              {"download_elapsed_seconds", 3},
                              {"error", "err"}}));

  // A done item of the local tool has no metrics: they show as null, while an
  // item that has not finished shows none of them.
  BatchItem local;
  local.status = "done";
  local.consume_coins = 3.0;
  // consume_coins 3.0 compares equal to the integer 3 because JSON numbers compare by value.
  EXPECT_EQ(json(local), (json{{"status", "done"},
                               {"consume_coins", 3},
                               {"cloud_elapsed_seconds", nullptr},
                               {"download_elapsed_seconds", nullptr}}));
  local.status = "processing";
  // With consume_coins reset and the status no longer done, only status remains.
  local.consume_coins.reset();
  EXPECT_EQ(json(local), (json{{"status", "processing"}}));
}

TEST(Records, QueueItemAndLocalJob) {
  // The positional fields are account, filename, tool, instance type, scale, workflow params,
  // batch id, original name and size. The projection nests everything after tool into params,
  // putting the batch fields under underscore-prefixed keys and leaving out the unset scale.
  BatchQueueItem cloud{"alice", "abc.png", "hd_backup", "plus", std::nullopt, json{{"tile_count", 3}},
                       "b1",    "猫.png",  2048};
  EXPECT_EQ(json(cloud), (json{{"account", "alice"},
                               {"filename", "abc.png"},
                               {"tool", "hd_backup"},
                               {"params",
                                {{"instance_type", "plus"},
                                 {"workflow_params", {{"tile_count", 3}}},
                                 {"_batch_id", "b1"},
                                 {"_original_name", "猫.png"},
                                 {"_original_size", 2048}}}}));
  // A local item sets a scale in place of an instance type and workflow params, and original_size
  // 0 is still written.
  BatchQueueItem local{"bob", "def.png", "cartoon_upscale", std::nullopt, 4.0, std::nullopt, "b2", "def.png", 0};
  EXPECT_EQ(json(local)["params"],
            (json{{"scale", 4}, {"_batch_id", "b2"}, {"_original_name", "def.png"}, {"_original_size", 0}}));

  // Each set field of the local tool's job shows under its own name, and a job with only a status
  // set shows only that.
  CartoonJob job{"completed", 2.5, 100, "local", "AI 放大中 99%", "/uploads/processed_j.png", "卡通/插画放大", "e"};
  EXPECT_EQ(json(job), (json{{"status", "completed"},
                             {"scale", 2.5},
                             {"progress", 100},
                             {"progress_source", "local"},
                             {"message", "AI 放大中 99%"},
                             {"result_url", "/uploads/processed_j.png"},
                             {"tool_name", "卡通/插画放大"},
                             {"error", "e"}}));
  CartoonJob bare;
  bare.status = "failed";
  EXPECT_EQ(json(bare), (json{{"status", "failed"}}));
}

}  // namespace
}  // namespace lumidrel::jobs
