// AI image generation against the fake RunningHub on 127.0.0.1: the node
// list the app receives, the queue-full retry, the estimated bar, result
// names, compositing of masked results, cancels during and between runs, and
// what a failed run leaves of the runs before it.
#include "cloud/ai_image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/files.hpp"
#include "fakes/fake_runninghub.hpp"
#include "imaging/image_fixtures.hpp"
#include "jobs/process_state.hpp"
#include "support/fast_timings.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

using fakes::FakeRunningHub;
using fakes::RunningHubRequest;
using fakes::TaskScript;
using nlohmann::json;
namespace fx = imaging::fixtures;

const std::string ALICE = "alice";
const std::string ALICE_KEY = "rh-alice-7d3f9b2e604a1d5c1e8a";
const std::string APP = "2105140282550480897";
constexpr const char* QUERY = "/openapi/v2/query";
constexpr const char* UPLOAD = "/openapi/v2/media/upload/binary";
constexpr const char* CANCEL = "/task/openapi/cancel";

// Returns the fieldValue of the first entry whose nodeId and fieldName both match, or a JSON null
// when none does, so a missing node compares equal to nullptr in the tests below.
json node_of(const json& nodes, const std::string& id, const std::string& field) {
  for (const auto& n : nodes)
    if (n["nodeId"] == id && n["fieldName"] == field) return n["fieldValue"];
  return nullptr;
}

class AiImageTest : public fx::ImagingTest {
 protected:
  // Each test starts from a running fake with one funded key and an empty uploads folder, and the
  // follower and generator share the same states, items and folder.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.add_key(ALICE_KEY, 100);
    std::filesystem::create_directories(uploads());
    // The key lookup hands out ALICE_KEY only for ALICE and an empty string for any other account.
    api.emplace(
        fake.url(), [](const std::string& a) { return a == ALICE ? ALICE_KEY : std::string(); }, LUMIDREL_RESOURCE_DIR,
        lumidrel::testing::fast_timings());
    follower.emplace(*api, states, items, uploads(), fake.url(), lumidrel::testing::fast_timings());
    // The last argument is read again at every submission, so a test may change configured between
    // calls; while configured is still a JSON null, which is not an object, the defaults apply.
    generator.emplace(*api, *follower, states, items, uploads(), lumidrel::testing::fast_timings(),
                      [this] { return configured; });
    // A record for ALICE must exist before a run: request_process_cancel flags it, and the
    // generator moves its stage to processing and writes the task id and percent into it while
    // polling.
    jobs::ProcessState s;
    s.stage = "submitting";
    s.started_at = core::now_epoch();
    states.set(ALICE, s);
  }

  std::filesystem::path uploads() const { return dir.path() / "uploads"; }

  std::filesystem::path stored(const std::string& name, const vips::VImage& image) {
    core::write_new_file(uploads() / name, fx::encode(image, ".png"));
    return uploads() / name;
  }

  // A one-picture request for ALICE by default; count sets how many app runs one call makes, as
  // the three task ids for a count of 3 show.
  RhAiImageRequest request(int count = 1) {
    RhAiImageRequest r;
    r.prompt = "一只猫";
    r.account = ALICE;
    r.count = count;
    return r;
  }

  // The node lists of the app runs, in order.
  std::vector<json> runs() const {
    std::vector<json> out;
    // Only posts to the app's run path are collected, so uploads, queries and cancels never appear
    // here; each entry is that post's nodeInfoList.
    for (const auto& r : fake.requests(FakeRunningHub::ai_app_path(APP))) out.push_back(r.json_body()["nodeInfoList"]);
    return out;
  }

  lumidrel::testing::TempDir dir;
  jobs::ProcessStates states;
  jobs::BatchItems items;
  FakeRunningHub fake;
  json configured;
  std::optional<RunningHubApi> api;
  std::optional<RhTaskFollower> follower;
  std::optional<RhAiImageGenerator> generator;
};

// The curve gives 57.72 s at 1 MP and 85.3808 s at 4.2 MP, treats 0 as 1 and anything below 0.2 as
// 0.2. The bar cases trace as base plus span times elapsed over expected: half of 85.3808 s gives
// 33.33 + 16.67, 1000 s is held at 33.33 + 0.9 × 33.33, with a base of 66.67 the whole bar stops
// at 90 rather than 96.67, and -5 s stays at the base of 0.
TEST(AiImageEstimate, ExpectedDurationAndTheBarFollowTheFittedCurveAndStopAtNinety) {
  EXPECT_NEAR(rh_ai_image_expected_seconds(1), 57.72, 1e-9);
  EXPECT_NEAR(rh_ai_image_expected_seconds(4.2), 85.3808, 1e-9);
  EXPECT_NEAR(rh_ai_image_expected_seconds(0), rh_ai_image_expected_seconds(1), 1e-9);       // missing counts 1 MP
  EXPECT_NEAR(rh_ai_image_expected_seconds(0.05), rh_ai_image_expected_seconds(0.2), 1e-9);  // floor
  struct Case {
    double elapsed, base, span, want;
  };
  const double third = 100.0 / 3;
  for (const auto& c : std::vector<Case>{{0, third, third, third},
                                         {85.3808 / 2, third, third, third + third / 2},
                                         {1000, third, third, third + 0.9 * third},
                                         {1000, 2 * third, third, 90},
                                         {-5, 0, 100, 0}})
    EXPECT_NEAR(rh_ai_image_estimated_percent(c.elapsed, 85.3808, c.base, c.span), c.want, 1e-9) << c.elapsed;
  // 10.4 s into an 85.3808 s estimate leaves 74.98 s, shown as 75; at 83 s, with about 2.4 s left,
  // the message reports the time used instead.
  EXPECT_EQ(rh_ai_image_progress_message(10.4, 85.3808), "预计还需约 75 秒");
  EXPECT_EQ(rh_ai_image_progress_message(83, 85.3808), "仍在生成，已用时 83 秒");
}

// Each configured key replaces its whole default entry; an empty string or null keeps the default,
// and a value that is not an object yields the full defaults table.
TEST(AiImageConfig, ConfiguredValuesReplaceWholeEntriesAndBlanksKeepTheDefault) {
  const auto table = rh_ai_image_config(
      {{"webapp_id", "42"}, {"prompt", {{"nodeId", "7"}, {"fieldName", "text"}}}, {"image", ""}, {"ratio", nullptr}});
  EXPECT_EQ(table["webapp_id"], "42");
  EXPECT_EQ(table["prompt"], json({{"nodeId", "7"}, {"fieldName", "text"}}));
  EXPECT_EQ(table["image"], rh_ai_image_defaults()["image"]);
  EXPECT_EQ(table["ratio"], rh_ai_image_defaults()["ratio"]);
  EXPECT_EQ(rh_ai_image_config("not an object"), rh_ai_image_defaults());
}

TEST_F(AiImageTest, ThreePicturesAreThreeTasksWithTheEstimatedBarRisingPerRun) {
  std::mutex mu;
  std::vector<std::pair<std::string, double>> seen;  // task id, percent at each query
  // Runs on the fake's thread at each query and records the task id and percent the generator has
  // written to ALICE's record by then; mu guards seen because the test thread reads it afterwards.
  fake.on_request([&](const RunningHubRequest& r) {
    if (r.path != QUERY) return;
    auto s = states.copy_of(ALICE);
    std::lock_guard lk(mu);
    if (s && s->stage == "processing") seen.emplace_back(*s->task_id, *s->percent);
  });
  RhAiImageResult out;
  auto r = request(3);
  r.tier = "2K";
  r.ratio = "1:1";
  generator->runninghub_ai_image(r, out);

  ASSERT_EQ(out.task_ids.size(), 3u);
  EXPECT_EQ(out.files.size(), 3u);
  EXPECT_EQ(out.megapixels, 4.2);
  // Three runs at 4.2 MP: 3 × 85.3808 = 256.1424 s, kept as 256.1.
  EXPECT_DOUBLE_EQ(out.expected_seconds, 256.1);
  EXPECT_EQ(out.coins, 6);  // "2" per run
  EXPECT_EQ(out.cost_time, 9);
  for (const auto& nodes : runs()) EXPECT_EQ(node_of(nodes, "39", "百万像素"), 4.2);
  std::lock_guard lk(mu);
  // With three runs each run owns a third of the bar, so the first query of the second task shows
  // a percent from its base of 33.3 up to below 66.7, and no reading passes the 90 cap.
  std::optional<double> first_of_second;
  for (const auto& [task, percent] : seen) {
    EXPECT_LE(percent, 90.0);
    if (task == out.task_ids[1] && !first_of_second) first_of_second = percent;
  }
  ASSERT_TRUE(first_of_second);
  EXPECT_GE(*first_of_second, 33.3);
  EXPECT_LT(*first_of_second, 66.7);
  for (const auto& f : out.files) EXPECT_TRUE(std::filesystem::exists(uploads() / f)) << f;
}

TEST_F(AiImageTest, AFullQueueIsWaitedOutWithTheSameNodesAndNeverTriedANinthTime) {
  const auto path = FakeRunningHub::ai_app_path(APP);
  // Two queue-full answers, then the fake's normal reply: the third post succeeds, and sent[0] ==
  // sent[2] shows the retry resent the same node list.
  fake.queue_reply(path, 200, FakeRunningHub::AI_APP_QUEUE_FULL);
  fake.queue_reply(path, 200, FakeRunningHub::AI_APP_QUEUE_FULL);
  RhAiImageResult out;
  generator->runninghub_ai_image(request(), out);
  const auto sent = runs();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], sent[2]);
  EXPECT_EQ(out.files.size(), 1u);

  fake.clear_requests();
  // Nine queue-full answers are queued, but the submit gives up after the eighth post with a
  // RunningHubError.
  for (int i = 0; i < 9; ++i) fake.queue_reply(path, 200, FakeRunningHub::AI_APP_QUEUE_FULL);
  EXPECT_THROW(generator->rh_ai_image_submit(request()), RunningHubError);
  EXPECT_EQ(fake.count(path), 8u);
}

TEST_F(AiImageTest, NodeListFollowsTheInputs) {
  // No main image, no mask: no image node, the prompt still goes, the mask is off.
  auto r = request();
  r.ratio = std::string(RH_AI_IMAGE_ORIGINAL_RATIO);
  // Six solid 4 × 4 references with different red values, so each upload differs from the others.
  for (int i = 0; i < 6; ++i)
    r.references.push_back(stored("ref" + std::to_string(i) + ".png", fx::solid(4, 4, {10.0 * i, 0, 0})));
  const auto sub = generator->rh_ai_image_submit(r);
  const auto& nodes = sub.nodes;
  EXPECT_EQ(node_of(nodes, "196", "image"), nullptr);
  EXPECT_EQ(node_of(nodes, "22", "Text"), "一只猫");
  EXPECT_EQ(node_of(nodes, "197", "value"), true);
  EXPECT_EQ(node_of(nodes, "198", "value"), false);
  EXPECT_EQ(node_of(nodes, "39", "比例"), "原始比例");
  EXPECT_EQ(node_of(nodes, "39", "百万像素"), 4.2);  // as 1:1
  EXPECT_EQ(fake.count(UPLOAD), 6u);                 // all six go up
  int references = 0;
  // Node 196 carries no image here, so every image field counted is a reference slot; the sixth
  // upload gets none.
  for (const auto& n : nodes) references += n["fieldName"] == "image";
  EXPECT_EQ(references, 5);  // only five slots
  // The five reference entries lead the list, from node 2 at index 0 to node 6 at index 4, and the
  // prompt entry follows at index 5.
  EXPECT_EQ(nodes[0]["nodeId"], "2");
  EXPECT_EQ(nodes[4]["nodeId"], "6");
  EXPECT_EQ(nodes[5]["nodeId"], "22");
  EXPECT_EQ(runs().at(0), nodes);

  // The configuration is read at each submission.
  configured = {{"prompt", {{"nodeId", "99"}, {"fieldName", "p"}}}};
  const auto again = generator->rh_ai_image_submit(request());
  EXPECT_EQ(node_of(again.nodes, "99", "p"), "一只猫");
}

TEST_F(AiImageTest, AMaskedRunUploadsTheBakedImageAndCompositesEachResult) {
  auto r = request();
  r.main = stored("rh_ai_src_main.png", fx::solid(40, 30, {200, 30, 30}));
  // Alpha 0 marks the square to repaint.
  const auto mask = fx::solid(40, 30, {0, 0, 0, 255}).insert(fx::solid(10, 10, {0, 0, 0, 0}), 10, 10);
  r.mask = stored("rh_ai_src_mask.png", mask);
  TaskScript t;
  t.result_bytes = fx::encode(fx::solid(40, 30, {20, 200, 20}), ".png");
  fake.queue_task(t);
  RhAiImageResult out;
  generator->runninghub_ai_image(r, out);

  const auto nodes = runs().at(0);
  // With a mask, node 197's value is false, and node 196 carries the uploaded name of the baked
  // image, which the fake hands back by that name.
  EXPECT_EQ(node_of(nodes, "197", "value"), false);
  const auto uploaded = fake.uploaded(node_of(nodes, "196", "image").get<std::string>());
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(fx::decode(*uploaded).bands(), 4);  // the mask went in as alpha
  ASSERT_EQ(out.masked_files.size(), 1u);
  ASSERT_TRUE(out.masked_files[0]);
  EXPECT_TRUE(std::filesystem::exists(uploads() / *out.masked_files[0]));
  ASSERT_TRUE(out.mask_sources[0]);
  EXPECT_EQ(out.mask_sources[0]->main, "rh_ai_src_main.png");
  EXPECT_EQ(out.mask_sources[0]->mask, "rh_ai_src_mask.png");
  ASSERT_TRUE(out.mask_changes[0]);
  // The square is 100 of the 1200 pixels, about 8.3 %, and the change reported for the result must
  // exceed 6.0.
  EXPECT_GT(*out.mask_changes[0], 6.0);
  // The stored result can be traced back to its main picture and mask through the file store.
  EXPECT_TRUE(imaging::rh_ai_image_mask_sources(storage::FileStore(uploads()), out.files[0]));
  // No baked temporary stays behind.
  for (const auto& e : std::filesystem::directory_iterator(uploads()))
    EXPECT_EQ(e.path().filename().string().rfind("rh_ai_masked_", 0), std::string::npos) << e.path();
}

TEST_F(AiImageTest, OnlyImageExtensionsAreTakenFromTheAnswer) {
  struct Case {
    const char* output_type;
    const char* suffix;  // of the bytes served
    const char* stored_extension;
  };
  // Each run gives one stored file: jpg is kept as .jpg, while html, a path-like ../x and svg all
  // end as .png, matching the PNG bytes served; the second output has no url and is skipped.
  const std::vector<Case> cases = {
      {"jpg", ".jpg", ".jpg"}, {"html", ".png", ".png"}, {"../x", ".png", ".png"}, {"svg", ".png", ".png"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    TaskScript t;
    // A distinct task id per case gives each run its own result url.
    t.task_id = "190000000000000010" + std::to_string(i);
    t.result_bytes = fx::encode(fx::solid(8, 8, {1, 2, 3}), c.suffix);
    t.outputs =
        json::array({{{"url", fake.url() + FakeRunningHub::file_path(*t.task_id)}, {"outputType", c.output_type}},
                     {{"outputType", "png"}}});  // no url: skipped
    fake.queue_task(t);
    RhAiImageResult out;
    generator->runninghub_ai_image(request(), out);
    ASSERT_EQ(out.files.size(), 1u) << c.output_type;
    const std::string tail = std::string("_0_0") + c.stored_extension;
    EXPECT_TRUE(out.files[0].size() > tail.size() && out.files[0].ends_with(tail)) << out.files[0];
    EXPECT_EQ(out.files[0].rfind("rh_ai_", 0), 0u);
  }
  // Anything that is no image is refused, whatever it claims to be.
  TaskScript t;
  t.task_id = "1900000000000000999";
  t.result_bytes = "<html><script>alert(1)</script></html>";
  t.outputs = json::array({{{"url", fake.url() + FakeRunningHub::file_path(*t.task_id)}, {"outputType", "png"}}});
  fake.queue_task(t);
  RhAiImageResult out;
  EXPECT_THROW(generator->runninghub_ai_image(request(), out), RunningHubError);
}

TEST_F(AiImageTest, ACancelDuringPollingEndsWithinOneInterval) {
  TaskScript t;
  t.steps = {{"RUNNING"}};
  fake.queue_task(t);
  // Written on the fake's thread.
  std::atomic<std::size_t> queries = 0;
  std::atomic<std::size_t> after_cancel = 0;
  std::atomic<bool> canceled = false;
  fake.on_request([&](const RunningHubRequest& r) {
    if (r.path != QUERY) return;
    if (canceled) ++after_cancel;
    // The third query flags the cancel from inside the fake's handler; after_cancel counts any
    // query arriving once the flag is set and must stay 0, so the poll loop sees the flag before
    // sending another query.
    if (++queries == 3) {
      jobs::request_process_cancel(states, ALICE);
      canceled = true;
    }
  });
  RhAiImageResult out;
  EXPECT_THROW(generator->runninghub_ai_image(request(), out), jobs::TaskCancelled);
  EXPECT_EQ(after_cancel.load(), 0u);
}

// The cancel route flags the record, then cancels at the service: a query
// already on its way comes back CANCELED, and that is the user's cancel, not
// a failure of the generation.
TEST_F(AiImageTest, ACanceledAnswerToACancelIsACancel) {
  TaskScript t;
  // The task answers RUNNING once, then CANCELED; flagging at the second query makes the CANCELED
  // answer arrive after the user's cancel.
  t.steps = {{"RUNNING"}, {"CANCELED"}};
  fake.queue_task(t);
  std::atomic<int> queries = 0;
  fake.on_request([&](const RunningHubRequest& r) {
    if (r.path == QUERY && ++queries == 2) jobs::request_process_cancel(states, ALICE);
  });
  RhAiImageResult out;
  EXPECT_THROW(generator->runninghub_ai_image(request(), out), jobs::TaskCancelled);
}

TEST_F(AiImageTest, ACancelBetweenRunsIsNotLostAndKeepsTheFirstPicture) {
  // The cancel arrives while run 1's result is downloaded.
  fake.on_request([&](const RunningHubRequest& r) {
    // Paths under /__files/ are result downloads, so the cancel is flagged during run 1's
    // download, before run 2 is submitted.
    if (r.path.rfind("/__files/", 0) == 0) jobs::request_process_cancel(states, ALICE);
  });
  RhAiImageResult out;
  EXPECT_THROW(generator->runninghub_ai_image(request(3), out), jobs::TaskCancelled);
  EXPECT_EQ(runs().size(), 1u);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(uploads() / out.files[0]));
  // The flag stays set on the record after the throw.
  EXPECT_TRUE(states.copy_of(ALICE)->cancel_requested.value_or(false));
}

TEST_F(AiImageTest, ACancelDuringTheSubmissionCancelsThatTaskAtTheService) {
  fake.on_request([&](const RunningHubRequest& r) {
    // The flag is set while the first run's post is in flight; its task id is still recorded,
    // exactly one cancel for it reaches the service, and no query is ever sent.
    if (r.path == FakeRunningHub::ai_app_path(APP)) jobs::request_process_cancel(states, ALICE);
  });
  RhAiImageResult out;
  EXPECT_THROW(generator->runninghub_ai_image(request(2), out), jobs::TaskCancelled);
  ASSERT_EQ(out.task_ids.size(), 1u);
  const auto cancels = fake.requests(CANCEL);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].json_body()["taskId"], out.task_ids[0]);
  EXPECT_EQ(fake.count(QUERY), 0u);
}

TEST_F(AiImageTest, AFailureInRunTwoKeepsRunOne) {
  // Run 1 uses the default script and succeeds; run 2 runs, then fails with the script's message
  // as the error text, and run 3 is never submitted.
  fake.queue_task(TaskScript{});
  TaskScript failing;
  failing.steps = {{"RUNNING"}, {"FAILED"}};
  failing.failure_message = "显存不足";
  fake.queue_task(failing);
  RhAiImageResult out;
  try {
    generator->runninghub_ai_image(request(3), out);
    FAIL() << "no failure";
  } catch (const RunningHubError& e) {
    EXPECT_EQ(std::string(e.what()), "显存不足");
  }
  EXPECT_EQ(out.task_ids.size(), 2u);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(uploads() / out.files[0]));
  // Only run 1's 2 coins are counted.
  EXPECT_EQ(out.coins, 2);
}

}  // namespace
}  // namespace lumidrel::cloud
