// The installed program running cloud tools against the fake RunningHub (and
// its fake realtime feed) in this process, with the fake administration
// server for sign-in: a single task from upload to its served result, a
// cancelled one, and batches of two accounts through the one queue, with
// their summaries and cancels. Every wait of the program runs at 1/50.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "fakes/fake_admin_server.hpp"
#include "fakes/fake_realtime_feed.hpp"
#include "fakes/fake_runninghub.hpp"
#include "imaging/image_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/page_session.hpp"
#include "support/server_process.hpp"

namespace lumidrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using fakes::TaskScript;

const std::string ALICE_KEY = "rh-e2e-alice-51d2c3b4a5968778";
const std::string BOB_KEY = "rh-e2e-bob-0a1b2c3d4e5f60718";
constexpr const char* UPLOAD = "/openapi/v2/media/upload/binary";
constexpr const char* STATUS = "/task/openapi/status";

// A 2 × 2 PNG, the page's upload (and the fake's result).
constexpr char PICTURE[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x12\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\xc0\x00\xc2\x0c\xff\x81\x00"
    "\x00\x1f\xee\x05\xfb\xf1\xab\xba\x77\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
const std::string& picture() {
  static const std::string png(PICTURE, sizeof PICTURE - 1);
  return png;
}

TaskScript endless_task() {
  TaskScript s;
  s.steps = {{"RUNNING", 20.0}};
  return s;
}

// One signed-in page of the program, which also uploads pictures.
class Page : public PageSession {
 public:
  using PageSession::PageSession;

  // Uploads a picture (the small one by default); answers its stored name.
  std::string upload(const std::string& name, const std::string& bytes = picture()) {
    httplib::MultipartFormDataItems form = {{"file", bytes, name, "image/png"}};
    auto r = post_form("/api/upload", form);
    EXPECT_EQ(r.first, 200) << r.second;
    return r.second.value("filename", "");
  }
};

// The process ids of the children of `parent` whose program is `name`.
std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, then the parent's id. A zombie is no running program.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (stat.substr(open + 1, close - open - 1) == name && ppid == parent && state != "Z")
      out.push_back(std::stoi(pid));
  }
  return out;
}

// Whether the process is still there and not a zombie (an orphan whose new
// parent does not reap it counts as gone).
bool still_running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

class ProcessingE2E : public imaging::fixtures::ImagingTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rh.start());
    ASSERT_TRUE(admin.start());
    ASSERT_TRUE(feed.start());
    rh.add_key(ALICE_KEY, 100);
    rh.add_key(BOB_KEY, 100);
    admin.add_account("alice", "Alice-Pass-1");
    admin.add_account("bob", "Bob-Pass-1");
    ServerProcess::Options opts;
    opts.env["ADMIN_SERVER_URL"] = admin.url();
    opts.env["LUMIDREL_RH_BASE"] = rh.url();
    opts.env["LUMIDREL_TIME_SCALE"] = "0.02";  // a poll every 0.1 s
    opts.env["DISABLE_RATE_LIMIT"] = "1";
    server.emplace(opts);
    alice.emplace(server->port(), "alice", "Alice-Pass-1");
    bob.emplace(server->port(), "bob", "Bob-Pass-1");
    ASSERT_EQ(alice->post("/api/rh-keys", {{"api_key", ALICE_KEY}}).first, 200);
    ASSERT_EQ(bob->post("/api/rh-keys", {{"api_key", BOB_KEY}}).first, 200);
  }

  // Everything the run left for a person to read must be free of the keys.
  void expect_no_key_in_logs() {
    std::string logs = server->output();
    for (const char* name : {"client_error.log", "audit.log"})
      logs += core::try_read_file(server->base_dir() / name).value_or("");
    for (const auto& key : {ALICE_KEY, BOB_KEY}) EXPECT_EQ(logs.find(key), std::string::npos) << key;
  }

  fakes::FakeRunningHub rh;
  fakes::FakeAdminServer admin;
  fakes::FakeRealtimeFeed feed;
  std::optional<ServerProcess> server;
  std::optional<Page> alice;
  std::optional<Page> bob;
};

TEST_F(ProcessingE2E, ASingleCloudTaskFromUploadToItsServedResult) {
  const auto name = alice->upload("猫.png");
  ASSERT_FALSE(name.empty());
  // The realtime feed speaks while the task runs a few polls.
  feed.queue_connection({.steps = {fakes::FeedStep::json({{"data", {{"progress", 0.3}, {"nodeName", "放大"}}}})}});
  TaskScript script;
  script.steps = {{"RUNNING"}, {"RUNNING"}, {"RUNNING"}, {"RUNNING", 60.0}, {"SUCCESS"}};
  script.submit_extra = {{"netWssUrl", feed.url("/ws/task")}};
  script.consume_coins = "3";
  rh.queue_task(script);

  auto run = std::async(std::launch::async, [&] {
    return alice->post("/api/process", {{"tool", "ultra_upscale"}, {"filename", name}, {"output_long_side", 8192}});
  });
  Page watcher(server->port(), "alice", "Alice-Pass-1");
  bool saw_feed = false;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = watcher.get("/api/process_status").second;
        if (s.value("progress_source", "") == "websocket") {
          saw_feed = true;
          EXPECT_EQ(s["message"], "AI处理中...(放大) 30.0%");
          EXPECT_FALSE(s.contains("net_wss_url"));
        }
        return saw_feed || run.wait_for(0s) == std::future_status::ready;
      },
      30s, 5ms));
  EXPECT_TRUE(saw_feed);

  auto [status, answer] = run.get();
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["consume_coins"], 3);
  EXPECT_EQ(answer["tool_name"], "超清放大（优先使用）");
  const std::string url = answer["result_url"];
  auto served = watcher.raw_get(url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, picture()) << "the fake's result, as downloaded";

  EXPECT_EQ(watcher.get("/api/process_status").second["stage"], "done");
  EXPECT_EQ(watcher.get("/api/process_status").second, json({{"stage", "idle"}}));
  auto history = alice->get("/api/process_history").second["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["original_name"], name);
  EXPECT_TRUE(eventually([&] { return feed.client_closes() == 1; }, 10s)) << "the listener let go of the feed";

  EXPECT_EQ(server->stop(), 0);
  expect_no_key_in_logs();
}

TEST_F(ProcessingE2E, AJpegResultIsStoredNamedAndServedAsJpeg) {
  const auto name = alice->upload("photo.png");
  const std::string jpeg = imaging::fixtures::encode(imaging::fixtures::column_ramp(8, 6), ".jpg");
  TaskScript script;
  script.steps = {{"RUNNING"}, {"SUCCESS"}};
  script.result_bytes = jpeg;
  rh.queue_task(script);

  auto [status, answer] = alice->post("/api/process", {{"tool", "portrait_hd"}, {"filename", name}});
  ASSERT_EQ(status, 200) << answer;
  const std::string url = answer["result_url"];
  EXPECT_TRUE(url.starts_with("/uploads/processed_")) << url;
  EXPECT_TRUE(url.ends_with(".jpg")) << url;

  // Name, bytes and served type agree, on the page's view and its download.
  for (const std::string& path : {url, "/api/download/" + url.substr(url.rfind('/') + 1)}) {
    auto served = alice->raw_get(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->status, 200) << path;
    EXPECT_EQ(served->body, jpeg) << path;
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg") << path;
  }
  auto history = alice->get("/api/process_history").second["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ("/uploads/" + history[0]["result_name"].get<std::string>(), url);
  EXPECT_EQ(server->stop(), 0);
}

TEST_F(ProcessingE2E, ACancelledTaskAnswers499AndThePageSeesCanceledThenIdle) {
  const auto name = alice->upload("a.png");
  rh.queue_task(endless_task());
  auto run = std::async(std::launch::async, [&] {
    return alice->post("/api/process", {{"tool", "hd_backup"}, {"filename", name}});
  });
  Page other(server->port(), "alice", "Alice-Pass-1");
  ASSERT_TRUE(eventually([&] { return rh.count(STATUS) >= 2; }, 30s));
  EXPECT_EQ(other.get("/api/process_status").second["stage"], "processing");

  auto cancel = other.post("/api/process_cancel");
  EXPECT_EQ(cancel.first, 200);
  auto [status, answer] = run.get();
  EXPECT_EQ(status, 499);
  EXPECT_EQ(answer, json({{"canceled", true}, {"error", "用户取消"}}));
  EXPECT_TRUE(rh.tasks().back().canceled);
  EXPECT_EQ(other.get("/api/process_status").second["stage"], "canceled");
  EXPECT_EQ(other.get("/api/process_status").second, json({{"stage", "idle"}}));
  EXPECT_EQ(server->stop(), 0);
}

TEST_F(ProcessingE2E, BatchesOfTwoAccountsRunInQueueOrderAndCancel) {
  const auto a1 = alice->upload("a1.png");
  const auto a2 = alice->upload("a2.png");
  const auto b1 = bob->upload("b1.png");
  const auto b2 = bob->upload("b2.png");
  TaskScript coins;
  coins.consume_coins = "2.5";
  rh.queue_task(coins);
  coins.consume_coins = "1.5";
  rh.queue_task(coins);
  rh.queue_task(endless_task());  // b1, until bob cancels it

  auto queued = alice->post("/api/process", {{"tool", "ultra_upscale"},
                                             {"filenames", {a1, a2}},
                                             {"batch_id", "alice-1"},
                                             {"file_meta", {{a1, {{"original_name", "一.png"}, {"size", 69}}}}}});
  ASSERT_EQ(queued.first, 200) << queued.second;
  EXPECT_EQ(queued.second, json({{"queued", 2}, {"batch_id", "alice-1"}}));
  ASSERT_EQ(bob->post("/api/process", {{"tool", "hd_backup"}, {"filenames", {b1, b2}}, {"batch_id", "bob-1"}}).first,
            200);

  // Bob's first item runs once alice's are done; his second waits.
  ASSERT_TRUE(eventually([&] { return rh.tasks().size() == 3 && rh.count(STATUS) >= 8; }, 60s));
  std::vector<std::string> order;
  for (const auto& r : rh.requests(UPLOAD)) order.push_back(r.file_name);
  EXPECT_EQ(order, (std::vector<std::string>{a1, a2, b1}));

  auto mine = alice->get("/api/batch_status?batch_id=alice-1").second;
  EXPECT_EQ(mine["summary"]["done"], 2);
  EXPECT_EQ(mine["summary"]["total_rh_coins"], 4);
  double first_created = 1e300, last_finished = 0;
  for (const auto& [stored, item] : mine["results"].items()) {
    first_created = std::min(first_created, item["created_at"].get<double>());
    last_finished = std::max(last_finished, item["finished_at"].get<double>());
  }
  EXPECT_EQ(mine["summary"]["elapsed_seconds"], static_cast<std::int64_t>(last_finished - first_created));
  EXPECT_EQ(mine["results"][a1]["original_name"], "一.png");
  EXPECT_EQ(mine["results"][a1]["status"], "done");
  EXPECT_TRUE(alice->raw_get(mine["results"][a2]["result_url"].get<std::string>())->status == 200);
  EXPECT_EQ(alice->get("/api/process_history").second["history"].size(), 2u);

  // Another account's item is not there for alice.
  EXPECT_EQ(alice->post("/api/batch_cancel/" + b2).first, 404);
  // Bob's queued item ends at once and never starts; his running one is
  // cancelled at the service and ends "canceled".
  EXPECT_EQ(bob->post("/api/batch_cancel/" + b2).second,
            json({{"canceled", true}, {"pending", false}, {"status", "canceled"}}));
  EXPECT_EQ(bob->post("/api/batch_cancel/" + b1).second,
            json({{"canceled", true}, {"pending", true}, {"status", "canceling"}}));
  ASSERT_TRUE(eventually([&] { return bob->get("/api/batch_status").second["summary"]["canceled"] == 2; }, 30s));
  EXPECT_TRUE(rh.tasks().back().canceled);
  EXPECT_EQ(rh.tasks().size(), 3u) << "bob's cancelled queued item never ran";
  auto theirs = bob->get("/api/batch_status?batch_id=bob-1").second;
  EXPECT_EQ(theirs["results"][b1]["message"], "已取消");
  EXPECT_FALSE(theirs["results"][b2].contains("started_at"));

  // The queue carries on, and the program ends cleanly with an item in hand.
  rh.queue_task(endless_task());
  ASSERT_EQ(alice->post("/api/process", {{"tool", "hd_backup"}, {"filenames", {a1}}}).first, 200);
  ASSERT_TRUE(eventually([&] { return rh.count(STATUS) >= 1 && rh.tasks().size() == 4; }, 30s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  expect_no_key_in_logs();
}

// The real upscayl-bin of the installed copy, on a picture that keeps it
// busy for many seconds on this machine's CPU.
TEST_F(ProcessingE2E, CancellingARunningLocalItemEndsItsUpscalerAtOnce) {
  if (!std::filesystem::exists(server->base_dir() / "local_upscaler" / "upscayl-bin"))
    GTEST_SKIP() << "this build has no local upscaler (scripts/deps.sh installs it)";
  const auto name =
      alice->upload("插画.png", imaging::fixtures::encode(imaging::fixtures::column_ramp(256, 256), ".png"));
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(alice->post("/api/process", {{"tool", "cartoon_upscale"}, {"filenames", {name}}, {"scale", 4}}).first, 200);

  std::vector<int> running;
  ASSERT_TRUE(eventually(
      [&] {
        running = children_named(server->pid(), "upscayl-bin");
        return !running.empty();
      },
      30s, 10ms));
  ASSERT_TRUE(eventually(
      [&] { return alice->get("/api/batch_status").second["results"][name]["status"] == "processing"; }, 10s));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(alice->post("/api/batch_cancel/" + name).second,
            json({{"canceled", true}, {"pending", true}, {"status", "canceling"}}));
  EXPECT_TRUE(eventually([&] { return children_named(server->pid(), "upscayl-bin").empty(); }, 5s, 10ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the upscaler outlived its cancel";
  ASSERT_TRUE(
      eventually([&] { return alice->get("/api/batch_status").second["results"][name]["status"] == "canceled"; }, 10s));
  EXPECT_EQ(alice->get("/api/batch_status").second["summary"]["canceled"], 1);
  EXPECT_EQ(server->stop(), 0);
}

// A single local job's upscaler must not outlive the program, whether it is
// closed (the launcher's terminate) or killed outright. The stand-in for
// upscayl-bin goes quiet after its first line and waits on a helper of its
// own, as the real one is quiet on a large tile: no write to a closed pipe
// ends it.
class UpscalerOutlivesNothing : public ProcessingE2E, public ::testing::WithParamInterface<int> {};

TEST_P(UpscalerOutlivesNothing, EndingTheProgramMidJobEndsItsUpscaler) {
  const auto folder = server->base_dir() / "local_upscaler";
  std::filesystem::create_directories(folder / "models");
  for (const char* model : {"digital-art-4x.bin", "digital-art-4x.param"})
    if (!std::filesystem::exists(folder / "models" / model)) core::write_new_file(folder / "models" / model, "m");
  std::filesystem::copy_file(LUMIDREL_FAKE_UPSCAYL, folder / "upscayl-bin",
                             std::filesystem::copy_options::overwrite_existing);
  core::write_new_file(folder / "mode", "hang\n");

  const auto name = alice->upload("插画.png");
  ASSERT_FALSE(name.empty());
  auto started = alice->post("/api/process", {{"tool", "cartoon_upscale"}, {"filename", name}, {"scale", 4}});
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "sleep.pid"); }, 30s, 10ms));
  const int upscaler = std::stoi(core::try_read_file(folder / "pid").value_or("0"));
  int helper = 0;
  ASSERT_TRUE(eventually([&] {
    helper = std::atoi(core::try_read_file(folder / "sleep.pid").value_or("0").c_str());
    return helper > 0;
  }));
  ASSERT_TRUE(still_running(upscaler));

  ::kill(server->pid(), GetParam());
  server->wait_exit(10000);
  EXPECT_TRUE(eventually([&] { return !still_running(upscaler); }, 5s, 10ms)) << "the upscaler outlived the program";
  // A program that closes ends the upscaler's whole process group; a killed
  // one leaves that to the kernel, which ends the upscaler alone (the real
  // one starts nothing of its own).
  if (GetParam() == SIGTERM) {
    EXPECT_TRUE(eventually([&] { return !still_running(helper); }, 5s, 10ms)) << "its helper outlived the program";
  }
  ::kill(helper, SIGKILL);
}

std::string ending_name(const ::testing::TestParamInfo<int>& ending) {
  return ending.param == SIGTERM ? "Closed" : "Killed";
}
INSTANTIATE_TEST_SUITE_P(ClosedOrKilled, UpscalerOutlivesNothing, ::testing::Values(SIGTERM, SIGKILL), ending_name);

}  // namespace
}  // namespace lumidrel::testing
