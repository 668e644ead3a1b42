// The update routes on the real update service, against the fake update
// server, with the drain they share with processing admission.
#include "api/update_routes.hpp"

#include <gtest/gtest.h>

#include "api/frame/app.hpp"
#include "api/frame/frame.hpp"
#include "client_update/update_release.hpp"
#include "support/api_client.hpp"

namespace lumidrel::api {
namespace {

using testing::update_release::UpdateServiceTest;

// Runs the update routes on the base fixture's update service, with a service factory and a busy
// count the tests can steer through plain fields.
class UpdateRoutesTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    publish();
    register_update_routes(
        app, {[this]() -> client_update::UpdateService& {
                if (!service_can_be_made) throw std::runtime_error("更新公钥格式无效");
                if (!service) service = std::make_unique<client_update::UpdateService>(options());
                return *service;
              },
              [this] { return app.admission().active_processing_requests() + running_batch_items; }, "2.6.1"});
    // Stands for every processing route: the same admission guard.
    app.add_routes({{{"POST"}, "/api/process", {app.require_processing_admission()}, [](RequestContext& ctx) {
                       reply_json(ctx.res, 200, {{"success", true}});
                     }}});
    client.signed_in("ann");
  }

  int process_status() { return client.post("/api/process").json(nlohmann::json::object()).send().status; }

  ApiApp app{FrameOptions{5000, "secret", {}}};
  lumidrel::testing::ApiClient client{app};
  // Empty until the factory first runs, unless a test sets it before any request.
  std::unique_ptr<client_update::UpdateService> service;
  bool service_can_be_made = true;
  int running_batch_items = 0;
};

// The steps depend on each other and must stay in this order: check, the two refusals before
// download, apply, the busy refusal, then a restart that closes admission and cannot be repeated.
TEST_F(UpdateRoutesTest, RestartWaitsForRunningWorkThenDrainsProcessing) {
  auto check = client.get("/api/check_update").send();
  EXPECT_EQ(check.status, 200);
  EXPECT_TRUE(check.json()["has_update"]);

  // Not downloaded yet: refused, and processing stays open.
  auto early = client.post("/api/restart_update").send();
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.json()["error"], "update_not_ready");
  EXPECT_EQ(process_status(), 200);

  // A download_url sent by the client is refused with 400; apply takes its address only from the
  // signed manifest.
  auto forged = client.post("/api/apply_update").json({{"download_url", "https://evil.example/x"}}).send();
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.json()["error"], "download_url 不受信任，请使用签名更新清单");

  auto apply = client.post("/api/apply_update").json(nlohmann::json::object()).send();
  EXPECT_EQ(apply.status, 200) << apply.body;
  EXPECT_TRUE(apply.json()["success"]);
  auto progress = client.get("/api/update_progress").send().json();
  EXPECT_EQ(progress["status"], "ready");
  EXPECT_EQ(progress["progress"], 100);

  // With one running batch item the active count is 1, so restart is refused with busy true. The
  // updater is not launched (launched stays empty) and processing stays open.
  running_batch_items = 1;
  auto busy = client.post("/api/restart_update").send();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"], "tasks_active");
  EXPECT_EQ(busy.json()["busy"], true);
  EXPECT_EQ(busy.json()["active_count"], 1);
  EXPECT_EQ(busy.json()["message"], "有任务正在运行，请等待任务完成后再重启更新");
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(process_status(), 200);

  running_batch_items = 0;
  auto restart = client.post("/api/restart_update").send();
  EXPECT_EQ(restart.status, 200) << restart.body;
  EXPECT_EQ(restart.json()["message"], "正在安全退出并安装更新");
  EXPECT_EQ(launched.size(), 1u);
  // After the successful restart, admission is drained and the processing route gets 503. A second
  // restart reports restart_in_progress with busy false, because the drain is no longer waiting on
  // running work.
  EXPECT_EQ(process_status(), 503);
  auto again = client.post("/api/restart_update").send();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "restart_in_progress");
  EXPECT_EQ(again.json()["busy"], false);
}

TEST_F(UpdateRoutesTest, AFailedUpdaterLaunchReopensProcessing) {
  auto o = options();
  // The launch hook throws, so the restart fails after a successful apply. The exception text
  // becomes the error field, and the drain that restart began is undone, so processing answers 200
  // again.
  o.launch_updater = [](const std::filesystem::path&) { throw std::runtime_error("pkexec missing"); };
  // Set before any request, so the factory hands back this service instead of building one from
  // the default options.
  service = std::make_unique<client_update::UpdateService>(o);
  ASSERT_EQ(client.post("/api/apply_update").send().status, 200);
  auto refused = client.post("/api/restart_update").send();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "pkexec missing");
  EXPECT_EQ(refused.json()["message"], "重启更新器启动失败");
  EXPECT_EQ(process_status(), 200);
}

TEST_F(UpdateRoutesTest, WithoutAServiceCheckStaysNeutralAndTheOthersSaySo) {
  service_can_be_made = false;
  auto check = client.get("/api/check_update").send();
  EXPECT_EQ(check.status, 200);
  // When the factory throws, check still answers 200 with a neutral body: no update, the
  // configured current version, empty strings and a zero size. Apply, by contrast, gets 503, and
  // progress carries the factory's exception text in its error field.
  EXPECT_EQ(check.json(), (nlohmann::json{{"has_update", false},
                                          {"current", "2.6.1"},
                                          {"latest", ""},
                                          {"download_url", ""},
                                          {"release_notes", ""},
                                          {"package_size", 0},
                                          {"update_mode", ""},
                                          {"auto_download_ready", false}}));
  auto apply = client.post("/api/apply_update").send();
  EXPECT_EQ(apply.status, 503);
  EXPECT_EQ(apply.json()["success"], false);
  auto progress = client.get("/api/update_progress").send().json();
  EXPECT_EQ(progress["status"], "error");
  EXPECT_EQ(progress["message"], "更新服务不可用");
  EXPECT_EQ(progress["error"], "更新公钥格式无效");
}

TEST_F(UpdateRoutesTest, AnUnreachableUpdateServerIsNoError) {
  // With the update server stopped, check reports no update instead of failing. Apply is refused
  // with 409 because no release is known, and the progress stage is error.
  server.stop();
  auto check = client.get("/api/check_update").send();
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.json()["has_update"], false);
  EXPECT_EQ(client.post("/api/apply_update").send().status, 409);
  EXPECT_EQ(client.get("/api/update_progress").send().json()["stage"], "error");
}

}  // namespace
}  // namespace lumidrel::api
