// The fake RunningHub speaks the OpenAPI calls the client makes, checks keys
// where each call carries them, and does what its scripts say.
#include "fakes/fake_runninghub.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

namespace lumidrel::fakes {
namespace {

using namespace std::chrono_literals;

// The key every helper sends; SetUp registers it with a balance of 123.5, which account-status
// answers give back as the string "123.5".
constexpr const char* kKey = "key-good";

// Each test starts its own fake with one good key, so tasks, scripts and recorded requests never
// carry over from one test to the next.
class FakeRunningHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserting here stops the test when the fake cannot listen, so no later call goes to a server
    // that isn't there.
    ASSERT_TRUE(fake.start());
    fake.add_key(kKey, 123.5);
  }

  // POSTs JSON (with a bearer header when bearer is set); answers status and body.
  std::pair<int, json> post(const std::string& path, const json& body, const std::string& bearer = kKey) {
    httplib::Client cli(fake.url());
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    auto res = cli.Post(path.c_str(), headers, body.dump(), "application/json");
    // A transport failure (a closed connection, a downed fake, a read timeout) shows up as status
    // 0 with a null body, which the transport tests check for.
    if (!res) return {0, json()};
    // Parsing without exceptions turns a body that isn't JSON into a discarded value rather than
    // throwing, so the HTML reply can be checked with is_discarded.
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // Same as post but for GET, and it answers only the body, or null when no response came.
  json get(const std::string& path, const std::string& bearer = kKey) {
    httplib::Client cli(fake.url());
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    auto res = cli.Get(path.c_str(), headers);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  // Submits a workflow task the way create accepts it: the key only in the body, with an empty
  // bearer so no header is sent. It answers the task id found under data.
  std::string create() {
    auto [status, answer] =
        post("/task/openapi/create",
             {{"apiKey", kKey},
              {"workflowId", "2072371787832324098"},
              {"nodeInfoList", {{{"nodeId", "15"}, {"fieldName", "image"}, {"fieldValue", "api/a.png"}}}},
              {"instanceType", "default"}},
             "");
    return answer["data"].value("taskId", "");
  }
  // Sends the key both in the body and as a bearer header, which meets every task route whichever
  // place it checks.
  json task_call(const std::string& path, const std::string& id) {
    return post(path, {{"apiKey", kKey}, {"taskId", id}}).second;
  }

  FakeRunningHub fake;
};

TEST_F(FakeRunningHubTest, UploadKeepsTheBytesAndAnswersTheirFileName) {
  // The length 29 is given explicitly so the string keeps the embedded NUL and the bytes after it,
  // rather than stopping at the NUL.
  const std::string bytes("\x89PNG\r\n\x1a\n and the rest\0 of it", 29);
  httplib::Client cli(fake.url());
  httplib::MultipartFormDataItems items = {{"file", bytes, "Photo.JPG", "image/jpeg"}, {"apiKey", kKey, "", ""}};
  auto res = cli.Post("/openapi/v2/media/upload/binary", {{"Authorization", std::string("Bearer ") + kKey}}, items);
  ASSERT_TRUE(res);
  auto answer = json::parse(res->body);
  ASSERT_EQ(answer["code"], 0);
  std::string name = answer["data"]["fileName"];
  // rfind at position 0 is a prefix test: the stored name must start with "api/".
  EXPECT_EQ(name.rfind("api/", 0), 0u);
  // The extension comes back lowercased: an upload named "Photo.JPG" gets a name ending in ".jpg".
  EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
  EXPECT_EQ(fake.uploaded(name), bytes);

  // Requests are recorded per path with the multipart details, so the original file name, size and
  // form key can be checked apart from the stored name.
  auto recorded = fake.requests("/openapi/v2/media/upload/binary");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].has_file);
  EXPECT_EQ(recorded[0].file_name, "Photo.JPG");
  EXPECT_EQ(recorded[0].file_size, bytes.size());
  EXPECT_EQ(recorded[0].form.at("apiKey"), kKey);
  EXPECT_EQ(recorded[0].authorization, std::string("Bearer ") + kKey);
}

// Rejected keys still get HTTP 200; rejection shows only as code 412 with msg APIKEY_INVALID, so
// each case checks both the status and that pair.
TEST_F(FakeRunningHubTest, KeysAreCheckedWhereEachCallCarriesThem) {
  fake.add_key("key-other", 1);
  fake.add_key("key-revoked", 50, true);
  const json nodes = {{{"nodeId", "15"}, {"fieldName", "image"}, {"fieldValue", "api/a.png"}}};
  struct Case {
    const char* what;
    std::string path;
    json body;
    std::string bearer;
    bool accepted;
  } cases[] = {
      {"create takes the body key without a header",
       "/task/openapi/create",
       {{"apiKey", kKey}, {"workflowId", "1"}, {"nodeInfoList", nodes}},
       "",
       true},
      {"create ignores a header key",
       "/task/openapi/create",
       {{"workflowId", "1"}, {"nodeInfoList", nodes}},
       kKey,
       false},
      {"create with an empty key",
       "/task/openapi/create",
       {{"apiKey", ""}, {"workflowId", "1"}, {"nodeInfoList", nodes}},
       "",
       false},
      {"ai-app run takes the header", "/openapi/v2/run/ai-app/42", {{"nodeInfoList", nodes}}, kKey, true},
      {"ai-app run without a header",
       "/openapi/v2/run/ai-app/42",
       {{"apiKey", kKey}, {"nodeInfoList", nodes}},
       "",
       false},
      {"header and body disagree", "/uc/openapi/accountStatus", {{"apiKey", "key-other"}}, kKey, false},
      {"revoked key", "/uc/openapi/accountStatus", {{"apiKey", "key-revoked"}}, "key-revoked", false},
      {"unknown key", "/openapi/v2/query", {{"taskId", "1"}}, "key-unknown", false},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.path, c.body, c.bearer);
    EXPECT_EQ(status, 200) << c.what;
    // A case counts as rejected exactly when both code 412 and APIKEY_INVALID are present; any
    // other answer counts as accepted.
    EXPECT_EQ(answer.value("code", json()) == 412 && answer.value("msg", "") == "APIKEY_INVALID", !c.accepted)
        << c.what;
  }

  // accountStatus also takes the key from the query string on a GET without a header, and reports
  // the balance as a string.
  EXPECT_EQ(get("/uc/openapi/accountStatus?apiKey=key-good", "")["data"]["remainCoins"], "123.5");
  // The queue status route with no key at all is refused with 412.
  EXPECT_EQ(get("/openapi/v2/queue/status", "")["code"], 412);
}

// With no script queued, each status poll moves the task one step: QUEUED, then RUNNING, then
// SUCCESS, after which the last step repeats.
TEST_F(FakeRunningHubTest, ATaskWalksThroughItsStepsAndServesItsResult) {
  std::string id = create();
  // Generated task ids are 19 characters long.
  ASSERT_EQ(id.size(), 19u);
  // Asking for outputs before any status poll finds the task queued and does not advance it.
  EXPECT_EQ(task_call("/task/openapi/outputs", id)["msg"], "APIKEY_TASK_IS_QUEUED");

  EXPECT_EQ(task_call("/task/openapi/status", id)["data"], "QUEUED");
  // Queue status reports the one queued task without moving it on; the next status poll still sees
  // RUNNING.
  EXPECT_EQ(get("/openapi/v2/queue/status")["data"],
            json({{"runningCount", 0}, {"queuedCount", 1}, {"totalCurrentTasks", 1}}));
  EXPECT_EQ(task_call("/task/openapi/status", id)["data"], "RUNNING");
  // Outputs of a running task answer code 804.
  EXPECT_EQ(task_call("/task/openapi/outputs", id)["code"], 804);
  EXPECT_EQ(post("/uc/openapi/accountStatus", {{"apiKey", kKey}}).second["data"]["currentTaskCounts"], "1");
  EXPECT_EQ(task_call("/task/openapi/status", id)["data"], "SUCCESS");
  EXPECT_EQ(task_call("/task/openapi/status", id)["data"], "SUCCESS");  // the last step repeats

  auto outputs = task_call("/task/openapi/outputs", id);
  ASSERT_EQ(outputs["code"], 0);
  std::string file_url = outputs["data"][0]["fileUrl"];
  EXPECT_EQ(file_url, fake.url() + FakeRunningHub::file_path(id));
  httplib::Client cli(fake.url());
  auto png = cli.Get(FakeRunningHub::file_path(id).c_str());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(get("/openapi/v2/queue/status")["data"]["totalCurrentTasks"], 0);

  auto task = fake.task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->workflow_id, "2072371787832324098");
  // polls counts only status calls: the four made above, while the three outputs calls and the
  // queue status calls are not counted.
  EXPECT_EQ(task->polls, 4u);
}

TEST_F(FakeRunningHubTest, ScriptedTasksReportProgressQueuePositionAndFailure) {
  TaskScript script;
  script.task_id = "1900000000000000001";
  // Each step is a status with an optional percent and queue-ahead count; {"QUEUED", {}, 3} has no
  // percent and reports queueAhead 3.
  script.steps = {{"QUEUED", {}, 3}, {"RUNNING", 0.4}, {"FAILED"}};
  script.failure_message = "显存不足";
  script.submit_extra = {{"netWssUrl", "wss://feed.example/ws"}};
  fake.queue_task(script);
  // An ai-app run takes the key from the default bearer header, and the number at the end of the
  // path becomes the task's workflow_id.
  auto [status, run] = post("/openapi/v2/run/ai-app/2062900295126052865",
                            {{"nodeInfoList", json::array()}, {"instanceType", "plus"}, {"usePersonalQueue", "false"}});
  ASSERT_EQ(run["taskId"], "1900000000000000001");
  EXPECT_EQ(run["netWssUrl"], "wss://feed.example/ws");
  EXPECT_EQ(fake.task("1900000000000000001")->workflow_id, "2062900295126052865");

  // The v2 query route advances the same script as status polls: query sees QUEUED, status sees
  // RUNNING, the next query sees FAILED.
  auto queued = post("/openapi/v2/query", {{"taskId", "1900000000000000001"}}).second;
  EXPECT_EQ(queued["status"], "QUEUED");
  EXPECT_EQ(queued["queueAhead"], 3);
  auto running = task_call("/task/openapi/status", "1900000000000000001");
  EXPECT_EQ(running["data"], "RUNNING");
  EXPECT_EQ(running["percent"], 0.4);
  auto failed = post("/openapi/v2/query", {{"taskId", "1900000000000000001"}}).second;
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_EQ(failed["errorMessage"], "显存不足");
  EXPECT_NE(failed["errorCode"], "");
  auto outputs = task_call("/task/openapi/outputs", "1900000000000000001");
  // Outputs of a failed task answer code 805 and carry the script's failure message as
  // failedReason.exception_message.
  EXPECT_EQ(outputs["code"], 805);
  EXPECT_EQ(outputs["data"]["failedReason"]["exception_message"], "显存不足");

  // Only the next submission takes the script.
  std::string next = create();
  // The script was used up by the first submission, so this task gets a fresh id and the default
  // steps starting at QUEUED.
  EXPECT_NE(next, "1900000000000000001");
  EXPECT_EQ(task_call("/task/openapi/status", next)["data"], "QUEUED");
}

TEST_F(FakeRunningHubTest, CancelEndsAnUnfinishedTaskOfItsOwnKeyOnly) {
  fake.add_key("key-other", 1);
  std::string running = create();
  // One status poll moves the task from QUEUED to RUNNING before the cancel attempts.
  task_call("/task/openapi/status", running);
  // A different valid key is not refused as invalid; it is told the task is not found.
  EXPECT_EQ(post("/task/openapi/cancel", {{"apiKey", "key-other"}, {"taskId", running}}, "key-other").second["msg"],
            "task not found");
  EXPECT_EQ(task_call("/task/openapi/cancel", running)["code"], 0);
  EXPECT_EQ(task_call("/task/openapi/status", running)["data"], "CANCELED");
  // A canceled task's outputs answer 805, the same code as a failed one.
  EXPECT_EQ(task_call("/task/openapi/outputs", running)["code"], 805);

  TaskScript finished_at_once;
  finished_at_once.steps = {{"SUCCESS"}};
  // A one-step script makes the task finish on its first poll, so the cancel below meets an
  // already finished task and leaves it SUCCESS.
  fake.queue_task(finished_at_once);
  std::string done = create();
  task_call("/task/openapi/status", done);
  task_call("/task/openapi/cancel", done);
  EXPECT_EQ(task_call("/task/openapi/status", done)["data"], "SUCCESS");
}

TEST_F(FakeRunningHubTest, OneShotRepliesAnswerInOrderThenTheServiceAnswersAgain) {
  const std::string path = "/task/openapi/create";
  fake.queue_reply(path, 200, R"({"code":421,"msg":"TASK_QUEUE_MAXED"})");
  fake.queue_reply(path, 200, R"({"code":0,"msg":"success","data":"1911"})");
  fake.queue_reply(path, 200, "<html>gateway</html>", "text/html");
  // The queued replies answer before the failure: the three calls below get them in order and the
  // fourth gets the 500.
  fake.fail_next(path, 1);
  EXPECT_EQ(post(path, json::object(), "").second["msg"], "TASK_QUEUE_MAXED");
  EXPECT_EQ(post(path, json::object(), "").second["data"], "1911");
  // The HTML gateway page does not parse as JSON, so the helper answers a discarded value.
  EXPECT_TRUE(post(path, json::object(), "").second.is_discarded());
  EXPECT_EQ(post(path, json::object(), "").first, 500);
  EXPECT_EQ(create().size(), 19u);
  EXPECT_EQ(fake.tasks().size(), 1u);  // scripted answers create no task
  // count includes the four scripted answers as well as the real create: five in all.
  EXPECT_EQ(fake.count(path), 5u);

  // An empty path makes the reply answer every route, here the query route, until clear_scripts
  // removes it.
  fake.set_reply("", 503, R"({"code":503})");
  EXPECT_EQ(post("/openapi/v2/query", {{"taskId", "1"}}).first, 503);
  fake.clear_scripts();
  EXPECT_EQ(post("/openapi/v2/query", {{"taskId", "1"}}).first, 200);
}

TEST_F(FakeRunningHubTest, TransportFailuresAreFollowedByNormalAnswers) {
  const std::string path = "/uc/openapi/accountStatus";
  const json body = {{"apiKey", kKey}};

  // Close failures drop the connection without an answer, so the first two posts see status 0 and
  // the third gets a normal reply.
  fake.fail_next(path, 2, FakeRunningHub::Failure::Close);
  EXPECT_EQ(post(path, body).first, 0);
  EXPECT_EQ(post(path, body).first, 0);
  EXPECT_EQ(post(path, body).second["code"], 0);

  // The action delays the next reply by 3 seconds; the client gives up after 200 ms (0 s and
  // 200000 µs), and the test checks the client returns well before the delay ends.
  fake.push(path, FakeAction::after(3s));
  httplib::Client slow(fake.url());
  slow.set_read_timeout(0, 200'000);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      slow.Post(path.c_str(), {{"Authorization", std::string("Bearer ") + kKey}}, body.dump(), "application/json"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(post(path, body).second["code"], 0);

  // While down the fake answers nothing, so requests fail at the transport level with status 0.
  fake.set_down(true);
  EXPECT_EQ(post(path, body).first, 0);
  fake.set_down(false);
  EXPECT_EQ(post(path, body).second["code"], 0);
}

TEST_F(FakeRunningHubTest, ControlRoutesScriptTheFakeFromAnotherProcess) {
  // Control routes answer 404 until enabled, so a test cannot script the fake through HTTP by
  // accident.
  EXPECT_EQ(post("/__fake/keys", {{"api_key", "key-browser"}, {"balance", 7}}).first, 404);
  fake.enable_control_routes();

  EXPECT_EQ(post("/__fake/keys", {{"api_key", "key-browser"}, {"balance", 7}}).first, 200);
  EXPECT_EQ(post("/uc/openapi/accountStatus", {{"apiKey", "key-browser"}}, "key-browser").second["data"]["remainCoins"],
            "7");
  post("/__fake/tasks", {{"task_id", "1977"}, {"statuses", {"RUNNING"}}});
  // A reply with once set answers only the next request to that path, as the two queue status
  // calls below show.
  post("/__fake/reply",
       {{"path", "/openapi/v2/queue/status"}, {"status", 200}, {"body", {{"code", 1}}}, {"once", true}});

  EXPECT_EQ(create(), "1977");
  EXPECT_EQ(task_call("/task/openapi/status", "1977")["data"], "RUNNING");
  EXPECT_EQ(get("/openapi/v2/queue/status")["code"], 1);
  EXPECT_EQ(get("/openapi/v2/queue/status")["code"], 0);

  // The path filter is URL-encoded; only the one status call made in this test is recorded at that
  // path.
  auto recorded = get("/__fake/requests?path=%2Ftask%2Fopenapi%2Fstatus");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(json::parse(recorded[0]["body"].get<std::string>())["taskId"], "1977");
  EXPECT_EQ(get("/__fake/tasks")[0]["id"], "1977");

  // Reset also clears keys, so even the key added in SetUp is refused afterwards.
  post("/__fake/reset", json::object());
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(fake.tasks().empty());
  EXPECT_EQ(post("/uc/openapi/accountStatus", {{"apiKey", kKey}}).second["code"], 412);
}

}  // namespace
}  // namespace lumidrel::fakes
