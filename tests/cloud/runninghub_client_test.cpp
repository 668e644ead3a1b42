// The RunningHub client against the fake service on 127.0.0.1: what it sends,
// when it repeats a request and when it must not, and that no key ever shows
// in a message or a console line.
#include "cloud/runninghub_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/crypto.hpp"
#include "fakes/fake_runninghub.hpp"
#include "net/http_client.hpp"
#include "support/fast_timings.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAction;
using fakes::FakeRunningHub;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The only key the fake accepts, registered in SetUp. It is also the text every leak check
// searches messages and console output for.
const std::string KEY = "rh-7f3a9c2e5b8d4a1f6e0c3b9a8d7e6f5a";
// The endpoint paths the fake scripts and counts by. A client calling any other path would miss
// the scripted replies and the counts below.
constexpr const char* UPLOAD = "/openapi/v2/media/upload/binary";
constexpr const char* CREATE = "/task/openapi/create";
constexpr const char* STATUS = "/task/openapi/status";
constexpr const char* QUERY = "/openapi/v2/query";
constexpr const char* OUTPUTS = "/task/openapi/outputs";
constexpr const char* CANCEL = "/task/openapi/cancel";
constexpr const char* ACCOUNT = "/uc/openapi/accountStatus";
constexpr const char* QUEUE = "/openapi/v2/queue/status";

// Long enough for a loopback answer on a busy machine, short enough that the
// time-out tests take a second or two.
// Several tests wait out a call limit on purpose (the fake answering after 5 s).
config::Timings fast_timings() { return lumidrel::testing::fast_timings(1s); }

// Each test gets a freshly started fake and a fresh temporary directory, so scripts, counts and
// files never carry over from one test to the next.
class RunningHubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT stops the test if the fake cannot start, before any client call would fail for
    // unrelated reasons.
    ASSERT_TRUE(fake.start());
    // The balance 123.5 is what the account-status test later reads back through
    // extract_rh_balance.
    fake.add_key(KEY, 123.5);
  }

  // A trailing "/" on the base is dropped.
  RunningHubApi api(config::Timings timings = fast_timings()) {
    // LUMIDREL_RESOURCE_DIR is where the shipped workflow files lie, so create calls here read the
    // real hd_backup file.
    return RunningHubApi(fake.url() + "/", keys(), LUMIDREL_RESOURCE_DIR, timings);
  }
  KeyProvider keys() {
    // Only "alice" has a key. Any other account gets an empty text, which the client must treat as
    // no key configured, as the "bob" calls show.
    return [](const std::string& account) { return account == "alice" ? KEY : std::string(); };
  }

  std::filesystem::path image_file(std::size_t size) {
    // The file name is fixed so the upload test can compare it with the name the fake received.
    // The random content lets the byte comparison catch a partial or mixed-up upload.
    auto path = dir.path() / "0123456789abcdef0123456789abcdef.png";
    std::ofstream(path, std::ios::binary) << core::random_bytes(size);
    return path;
  }

  lumidrel::testing::TempDir dir;
  FakeRunningHub fake;
};

// Everything a failing call can say, joined for the "no key anywhere" checks.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The first upload is held 5 s against the 1 s limit of fast_timings, so the client times out and
// sends again.
TEST_F(RunningHubClientTest, AnUploadThatTimesOutIsSentAgainWholeAndAnswersTheFileName) {
  auto rh = api();
  const auto path = image_file(300 * 1024);
  // Only the first request is delayed. The second is answered normally and yields the file name.
  fake.push(UPLOAD, FakeAction::after(5s));
  const auto file_name = rh.rh_upload_image(path, "alice");

  const auto uploads = fake.requests(UPLOAD);
  // Exactly two requests: one that timed out and one that succeeded, with no third.
  ASSERT_EQ(uploads.size(), 2u);
  // Both attempts must carry the whole file with its size and name, and the key both in the form
  // and in the bearer header.
  for (const auto& rq : uploads) {
    EXPECT_TRUE(rq.has_file);
    EXPECT_EQ(rq.file_size, std::filesystem::file_size(path));
    EXPECT_EQ(rq.file_name, path.filename().string());
    EXPECT_EQ(rq.form.at("apiKey"), KEY);
    EXPECT_EQ(rq.authorization, "Bearer " + KEY);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fake's stored bytes for the returned name must equal the file on disk, so the retry sent
  // the full content.
  EXPECT_EQ(fake.uploaded(file_name), bytes);
}

TEST_F(RunningHubClientTest, AnUploadRefusalCarriesTheServicesMessage) {
  auto rh = api();
  // A non-zero code fails the upload with the service's message behind the fixed prefix.
  fake.queue_reply(UPLOAD, 200, R"({"code":1,"message":"文件过大"})");
  EXPECT_EQ(failure_of([&] { rh.rh_upload_image(image_file(10), "alice"); }), "上传失败: 文件过大");
  // The upload alone wants the number 0.
  fake.queue_reply(UPLOAD, 200, R"({"code":"0","data":{"fileName":"api/x.png"}})");
  // With the code as text, the upload is refused. Since that answer has no message, the whole
  // answer body follows the prefix.
  EXPECT_EQ(failure_of([&] { rh.rh_upload_image(image_file(10), "alice"); }),
            R"(上传失败: {"code":"0","data":{"fileName":"api/x.png"}})");
}

// Every call, on the client object and on the api, must fail with the not-configured message when
// the account has no key.
TEST_F(RunningHubClientTest, CallsOfTheClientObjectNeedAKeyBeforeAnythingIsSent) {
  auto rh = api();
  auto client = rh.client();
  const std::vector<std::function<void()>> calls = {
      [&] { client.upload_image(image_file(10), "bob"); },
      [&] { client.query_outputs("1", "bob"); },
      [&] { client.cancel("1", "bob"); },
      [&] { client.run_ai_app("2105140282550480897", ordered_json::array(), "bob"); },
      [&] { client.query_ai_app("1", "bob"); },
  };
  for (const auto& call : calls) EXPECT_EQ(failure_of(call), "RunningHub API Key 未配置");
  // No request may reach the fake, so the key check happens before any network call.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(failure_of([&] { rh.rh_query_account_status("bob"); }), "RunningHub API Key 未配置");
  // A key of only spaces counts as no key.
  EXPECT_EQ(failure_of([&] { rh.rh_query_account_status_for_key("  "); }), "RunningHub API Key 未配置");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RunningHubClientTest, SubmissionsSendTheirOwnBodies) {
  auto rh = api();
  // A workflow create call, with the shipped editor export left out.
  auto task =
      rh.rh_submit_task("api/a.png", "2072371787832324098", "alice", "hd_backup", {{"tile_count", "3"}}, "PLUS");
  // The fake's single task must be the one whose id the create call answered.
  ASSERT_EQ(fake.tasks().size(), 1u);
  EXPECT_EQ(task["taskId"], fake.tasks()[0].id);
  auto create = fake.requests(CREATE).at(0);
  // The create call carries the key in its JSON body and sends no Authorization header.
  EXPECT_EQ(create.authorization, "");
  // The body shows the option conversions: tile_count "3" is sent as the number 3, and instance
  // type "PLUS" becomes "plus".
  EXPECT_EQ(
      create.body,
      R"({"apiKey":")" + KEY +
          R"(","workflowId":"2072371787832324098","nodeInfoList":[{"nodeId":"15","fieldName":"image","fieldValue":"api/a.png"},)"
          R"({"nodeId":"79","fieldName":"Value","fieldValue":3}],"instanceType":"plus"})");

  // An AI-app run of the pipeline: bearer, and the queue flag as a JSON false.
  rh.rh_submit_task("api/b.png", "2072238016197906434", "alice", "portrait_hd", nullptr);
  // The AI-app run puts the app id in the path, so requests are looked up by that full path.
  const auto run_path = "/openapi/v2/run/ai-app/2072238016197906434";
  auto run = fake.requests(run_path).at(0);
  EXPECT_EQ(run.authorization, "Bearer " + KEY);
  EXPECT_EQ(run.json_body()["usePersonalQueue"], false);
  // With no instance type given, "default" is sent.
  EXPECT_EQ(run.json_body()["instanceType"], "default");

  // run_ai_app sends the flag as text and answers the whole answer.
  auto answer = rh.client().run_ai_app(
      "2105140282550480897", ordered_json::array({{{"nodeId", "3"}, {"fieldName", "prompt"}, {"fieldValue", "猫"}}}),
      "alice");
  // The answer of run_ai_app is returned whole, so the taskId member is still in it.
  EXPECT_TRUE(answer.contains("taskId"));
  auto app = fake.requests("/openapi/v2/run/ai-app/2105140282550480897").at(0);
  // Unlike the pipeline run above, the queue flag here is the text "false", not a JSON false.
  EXPECT_EQ(app.json_body()["usePersonalQueue"], "false");
  EXPECT_EQ(app.json_body()["nodeInfoList"][0]["fieldValue"], "猫");
}

// Each submission meets one failure after the request may have reached the service. The client
// must then give up after exactly one request, so a task is never created twice.
TEST_F(RunningHubClientTest, ASubmissionIsNotRepeatedOnceItMayHaveArrived) {
  auto rh = api();
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> submit;
    // A timed-out case expects status 0 and UpstreamTimeout; a 500 case expects status 500 and
    // UpstreamFailure.
    bool timeout;  // else HTTP 500
  };
  const std::vector<Case> cases = {
      {"create after 500", CREATE,
       [&] { rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr); }, false},
      {"AI-app run after 500", "/openapi/v2/run/ai-app/2062900295126052865",
       [&] { rh.rh_submit_task("f", "2062900295126052865", "alice", "old_photo_restore", nullptr); }, false},
      {"run_ai_app after 500", "/openapi/v2/run/ai-app/77",
       [&] { rh.client().run_ai_app("77", ordered_json::array(), "alice"); }, false},
      {"create after a read time-out", CREATE,
       [&] { rh.rh_submit_task("f", "2100985829605859329", "alice", "ultra_upscale", nullptr); }, true},
  };
  for (const auto& c : cases) {
    // Clearing requests per case lets the count at the end of the loop see only this case's calls.
    fake.clear_requests();
    if (c.timeout)
      fake.push(c.path, FakeAction::after(5s));
    else
      fake.fail_next(c.path, 1);
    try {
      c.submit();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RunningHubTransportError& e) {
      EXPECT_TRUE(e.request_sent()) << c.name;
      EXPECT_EQ(e.timed_out(), c.timeout) << c.name;
      EXPECT_EQ(e.http_status(), c.timeout ? 0 : 500) << c.name;
      EXPECT_EQ(e.kind(), c.timeout ? core::ErrorKind::UpstreamTimeout : core::ErrorKind::UpstreamFailure);
      EXPECT_THAT(e.what(), StartsWith("RunningHub 请求失败: ")) << c.name;
      // The message may not name the called path.
      EXPECT_THAT(e.what(), Not(HasSubstr(c.path))) << c.name;
    }
    // One request per case proves no repeat happened after the failure.
    EXPECT_EQ(fake.count(c.path), 1u) << c.name;
    // Clearing scripts stops an unused delay or failure from leaking into the next case.
    fake.clear_scripts();
  }
  // Other calls keep retrying: a status poll that met a 500 is asked again.
  const auto id =
      rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr)["taskId"].get<std::string>();
  // One 500 on the status poll is followed by a second poll, which succeeds and reports QUEUED:
  // two status requests in all.
  fake.fail_next(STATUS, 1);
  EXPECT_EQ(std::get<0>(rh.rh_query_task(id, "alice")), "QUEUED");
  EXPECT_EQ(fake.count(STATUS), 2u);
}

// The fake refuses connections until the thread brings it back after 50 ms. A refused connection
// never delivered the request, so the submission may be sent again.
TEST_F(RunningHubClientTest, ASubmissionWhoseConnectionWasRefusedIsSentAgain) {
  auto timings = fast_timings();
  // A 700 ms pause lets the retry land after the fake is back.
  timings.rh_retry_pause_step = 700ms;  // room for the fake to come back up
  timings.rh_retry_pause_max = 700ms;
  auto rh = api(timings);
  fake.set_down(true);
  std::thread back([&] {
    std::this_thread::sleep_for(50ms);
    fake.set_down(false);
  });
  ordered_json task;
  EXPECT_NO_THROW(task = rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr));
  back.join();
  ASSERT_EQ(fake.tasks().size(), 1u);
  EXPECT_EQ(task["taskId"], fake.tasks()[0].id);
  // The refused attempts are not counted by the fake, so only the successful create shows.
  EXPECT_EQ(fake.count(CREATE), 1u);

  // Refused on every attempt: the last failure says it never left.
  fake.set_down(true);
  // A client with the default fast timings retries over a short span, during which the fake stays
  // down.
  auto quick = api();
  try {
    quick.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr);
    ADD_FAILURE() << "no error";
  } catch (const RunningHubTransportError& e) {
    // Since no attempt got through, the final error reports the request as never sent.
    EXPECT_FALSE(e.request_sent());
  }
}

TEST_F(RunningHubClientTest, AnAnswerThatIsNoJsonFailsAtOnce) {
  auto rh = api();
  // An HTML answer with status 200 cannot be parsed.
  fake.set_reply(QUERY, 200, "<html>maintenance</html>", "text/html");
  auto message = failure_of([&] { rh.rh_query_legacy("1", "alice"); });
  EXPECT_THAT(message, StartsWith("Invalid JSON from RunningHub: "));
  // One request shows that an unparsable answer is not asked again.
  EXPECT_EQ(fake.count(QUERY), 1u);
}

TEST_F(RunningHubClientTest, AnAnswerPastTheSizeCapIsCutOffAsAFailure) {
  auto rh = api();
  // Valid JSON, but longer than any answer of the service: it is not read to
  // its end, and a poll is asked again like after any failed answer.
  const std::string endless =
      R"({"code":0,"msg":"success","data":")" + std::string(RH_MAX_ANSWER_BYTES + 1, 'x') + R"("})";
  fake.set_reply(QUERY, 200, endless);
  auto message = failure_of([&] { rh.rh_query_legacy("1", "alice"); });
  EXPECT_THAT(message, StartsWith("RunningHub 请求失败: answer longer than"));
  // Three requests: the cut-off answer counts as a failed attempt, and the query is tried again up
  // to three times.
  EXPECT_EQ(fake.count(QUERY), 3u);
}

TEST_F(RunningHubClientTest, TheQueueFullRefusalReachesTheCallerUnrepeated) {
  auto rh = api();
  // Code 421 with its msg is a refusal, not a transport error.
  fake.queue_reply(CREATE, 200, R"({"code":421,"msg":"TASK_QUEUE_MAXED","data":null})");
  EXPECT_EQ(failure_of([&] { rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr); }),
            "任务提交失败: TASK_QUEUE_MAXED");
  // A single create shows the refusal is not retried.
  EXPECT_EQ(fake.count(CREATE), 1u);
}

// The status call reports FAILED. The client then asks the legacy query once, and that query's
// SUCCESS becomes the result.
TEST_F(RunningHubClientTest, AFailedStatusIsCheckedWithTheLegacyQueryWhoseSuccessWins) {
  auto rh = api();
  fakes::TaskScript script;
  // The scripted steps give FAILED first and SUCCESS on the next look.
  script.steps = {{"FAILED"}, {"SUCCESS"}};
  fake.queue_task(script);
  const auto id =
      rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr)["taskId"].get<std::string>();
  auto [status, results, raw] = rh.rh_query_task(id, "alice");
  EXPECT_EQ(status, "SUCCESS");
  EXPECT_EQ(fake.count(QUERY), 1u);
  // raw is the legacy answer, which carries the task id.
  EXPECT_EQ(raw["taskId"], id);
  ASSERT_TRUE(results.is_array());
  // The result address built by the fake contains the task id, tying the result to this task.
  EXPECT_THAT(results[0]["url"].get<std::string>(), HasSubstr(id));
}

TEST_F(RunningHubClientTest, ATaskTheServiceNoLongerKnowsIsNotCheckedAgain) {
  auto rh = api();
  // A FAILED status whose message says the task is unknown ends the check: FAILED with an empty
  // result array, and no legacy query at all.
  fake.queue_reply(STATUS, 200, R"({"code":0,"data":"FAILED","errorMessage":"Task not found"})");
  auto [status, results, raw] = rh.rh_query_task("42", "alice");
  EXPECT_EQ(status, "FAILED");
  EXPECT_EQ(results, ordered_json::array());
  EXPECT_EQ(fake.count(QUERY), 0u);
}

TEST_F(RunningHubClientTest, AFailingStatusCallFallsBackToTheLegacyQuery) {
  auto rh = api();
  fakes::TaskScript script;
  script.steps = {{"RUNNING", 0.4}};
  fake.queue_task(script);
  const auto id =
      rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr)["taskId"].get<std::string>();
  // Three scripted 500s use up every status attempt, so the client falls back to the legacy query,
  // which still sees the task running.
  fake.fail_next(STATUS, 3);
  ::testing::internal::CaptureStdout();
  auto [status, results, raw] = rh.rh_query_task(id, "alice");
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, "RUNNING");
  EXPECT_EQ(fake.count(STATUS), 3u);
  EXPECT_EQ(fake.count(QUERY), 1u);
  // The fallback is logged with the status failure's message.
  EXPECT_THAT(out, HasSubstr("[RH] 新版状态接口失败，回退旧 query: RunningHub 请求失败: HTTP 500"));

  // A refusal of the status call goes to the legacy query too; a failing
  // legacy query then reaches the caller.
  fake.queue_reply(STATUS, 200, R"({"code":500,"msg":"busy"})");
  fake.queue_reply(QUERY, 200, R"({"code":1,"msg":"系统繁忙"})");
  // A refusal from the legacy query reaches the caller with only the legacy message.
  EXPECT_EQ(failure_of([&] { rh.rh_query_task(id, "alice"); }), "系统繁忙");
}

TEST_F(RunningHubClientTest, OutputsAreAnEmptyObjectWhenMissingOrFailing) {
  auto rh = api();
  // A non-zero code, here a task still running, gives an empty object rather than an error.
  fake.queue_reply(OUTPUTS, 200, R"({"code":804,"msg":"APIKEY_TASK_IS_RUNNING","data":null})");
  EXPECT_EQ(rh.rh_query_outputs("1", "alice"), ordered_json::object());
  // Three failures exhaust the attempts. The result is again an empty object, and the failure is
  // logged.
  fake.fail_next(OUTPUTS, 3);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rh.rh_query_outputs("1", "alice"), ordered_json::object());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[RH] 输出接口查询失败: "));
  // A successful answer is returned whole, with data still nested inside.
  fake.queue_reply(OUTPUTS, 200, R"({"code":0,"data":[{"fileUrl":"https://x/o.png"}]})");
  EXPECT_EQ(rh.rh_query_outputs("1", "alice")["data"][0]["fileUrl"], "https://x/o.png");
}

TEST_F(RunningHubClientTest, CancelLogsItsSuccessAndPassesARefusalOn) {
  auto rh = api();
  const auto id =
      rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr)["taskId"].get<std::string>();
  ::testing::internal::CaptureStdout();
  // A successful cancel is logged with the task id, and the fake marks the task canceled.
  rh.rh_cancel_task(id, "alice");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[RH] 任务已取消: " + id));
  EXPECT_TRUE(fake.task(id)->canceled);
  // A refusal's message is thrown as is, without any prefix.
  fake.queue_reply(CANCEL, 200, R"({"code":807,"message":"任务已结束"})");
  EXPECT_EQ(failure_of([&] { rh.rh_cancel_task(id, "alice"); }), "任务已结束");
}

TEST_F(RunningHubClientTest, AccountStatusFallsBackToGetAndNoFailureShowsTheKey) {
  auto rh = api();
  // The POST fails on every attempt; the GET carries the key in its query.
  fake.fail_next(ACCOUNT, 3);
  auto answer = rh.rh_query_account_status("alice");
  EXPECT_EQ(extract_rh_balance(answer), 123.5);
  auto seen = fake.requests(ACCOUNT);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].query.at("apiKey"), KEY);

  // Both fail: neither the message nor the console names the key.
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"500 twice over", [&] { fake.fail_next(ACCOUNT, 6); }, "RunningHub 请求失败: HTTP 500"},
      {"refusal echoing the key",
       [&] { fake.set_reply(ACCOUNT, 403, R"({"msg":"apiKey )" + KEY + R"( is revoked"})"); },
       "RunningHub 请求失败: HTTP 403: apiKey *** is revoked"},
      {"service down", [&] { fake.set_down(true); }, "RunningHub 请求失败: "},
  };
  for (const auto& c : cases) {
    c.script();
    ::testing::internal::CaptureStdout();
    // The key is padded with spaces, so it is trimmed before use while the leak checks still look
    // for the bare key.
    auto message = failure_of([&] { rh.rh_query_account_status_for_key(" " + KEY + " "); });
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(message, StartsWith(c.expected)) << c.name;
    EXPECT_THAT(message, Not(HasSubstr(KEY))) << c.name;
    EXPECT_THAT(out, Not(HasSubstr(KEY))) << c.name;
    // No "?" in the message means no query string, where the GET carried the key, leaks into it.
    EXPECT_THAT(message, Not(HasSubstr("?"))) << c.name;
    // Our own texts name what happened, never the API path we called.
    EXPECT_THAT(message, Not(HasSubstr("openapi"))) << c.name;
    fake.clear_scripts();
  }
}

// Every answer echoes the key. Each message built from an answer must mask it as "***", and
// nothing printed during the calls may contain it.
TEST_F(RunningHubClientTest, NoKeyInMessagesBuiltFromAnswers) {
  auto rh = api();
  const std::string echo = R"({"code":1,"msg":"bad apiKey )" + KEY + R"("})";
  fake.set_reply(CREATE, 200, echo);
  fake.set_reply(QUERY, 200, echo);
  // The status call gets a 500 carrying the echo, so its failure text is also built from a body
  // holding the key.
  fake.set_reply(STATUS, 500, echo);
  fake.set_reply(UPLOAD, 200, R"({"code":1,"message":")" + KEY + R"("})");
  const std::vector<std::function<void()>> calls = {
      [&] { rh.rh_submit_task("f", "2072371787832324098", "alice", "hd_backup", nullptr); },
      [&] { rh.rh_query_legacy("1", "alice"); },
      [&] { rh.rh_query_task("1", "alice"); },
      [&] { rh.rh_upload_image(image_file(10), "alice"); },
  };
  ::testing::internal::CaptureStdout();
  for (const auto& call : calls) {
    auto message = failure_of(call);
    EXPECT_THAT(message, HasSubstr("***"));
    EXPECT_THAT(message, Not(HasSubstr(KEY)));
  }
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr(KEY)));
}

TEST_F(RunningHubClientTest, QueueCountsOrNothingWhenTheyCannotBeHad) {
  auto rh = api();
  // Counts may come as text, and a missing total is the sum, here 1 + 2 = 3.
  fake.queue_reply(QUEUE, 200, R"({"code":0,"data":{"runningCount":1,"queuedCount":"2"}})");
  EXPECT_EQ(rh.rh_get_queue_status("alice"), RhQueueCounts(1, 2, 3));
  // Counts may also sit at the top level. A given total is used as is: 9, not 0 + 4.
  fake.queue_reply(QUEUE, 200, R"({"code":0,"runningCount":0,"queuedCount":4,"totalCurrentTasks":9})");
  EXPECT_EQ(rh.rh_get_queue_status("alice"), RhQueueCounts(0, 4, 9));
  // An empty data object gives all zeros.
  fake.queue_reply(QUEUE, 200, R"({"code":0,"data":{}})");
  EXPECT_EQ(rh.rh_get_queue_status("alice"), RhQueueCounts(0, 0, 0));

  // A non-zero code, an answer that is not an object, and an unreachable service each give
  // nullopt. The last is also logged.
  fake.queue_reply(QUEUE, 200, R"({"code":412,"msg":"APIKEY_INVALID"})");
  EXPECT_EQ(rh.rh_get_queue_status("alice"), std::nullopt);
  fake.queue_reply(QUEUE, 200, R"([1,2,3])");
  EXPECT_EQ(rh.rh_get_queue_status("alice"), std::nullopt);
  fake.set_down(true);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rh.rh_get_queue_status("alice"), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[RH] 队列状态查询失败: RunningHub 请求失败: "));
}

}  // namespace
}  // namespace lumidrel::cloud
