#pragma once
// A stand-in for the RunningHub OpenAPI on 127.0.0.1: API keys with balances,
// image uploads, workflow and AI-app submissions, tasks that walk through a
// scripted list of statuses as they are polled, outputs whose file addresses
// point back at the fake, cancel, account and queue status. Every route can be
// scripted to answer something else, to be slow, to fail a few times or to
// drop the connection, and every request is recorded. Runs in-process for
// gtest and as the standalone fake_runninghub program, whose "/__fake/..."
// control routes let other processes (browser tests) script it.
//
// What it speaks (paths as the client appends them to the service's base):
//   POST /openapi/v2/media/upload/binary  multipart "file" + form "apiKey", bearer
//        -> {"code":0,"msg":"success","data":{"fileName":"api/<sha256>.<ext>","type":"image","size":"<KiB>"}}
//   POST /task/openapi/create             JSON apiKey, workflowId, nodeInfoList, instanceType[, workflow]
//        -> {"code":0,"msg":"success","data":{"taskId":"19…","clientId":…,"taskStatus":"QUEUED",
//                                             "netWssUrl":null|<scripted>,"promptTips":…}}
//   POST /openapi/v2/run/ai-app/{id}      bearer; JSON nodeInfoList, instanceType, usePersonalQueue
//        -> {"taskId":"19…","status":"QUEUED","errorCode":"","errorMessage":"","results":null,…}
//   POST /task/openapi/status             bearer + JSON apiKey, taskId
//        -> {"code":0,"msg":"success","data":"<STATUS>"[,"percent":p][,"queueAhead":n]}
//   POST /openapi/v2/query                bearer; JSON taskId
//        -> {"taskId","status","errorCode","errorMessage","failedReason","usage","results":[{"url",…}]|null,…}
//   POST /task/openapi/outputs            bearer + JSON apiKey, taskId
//        -> success: {"code":0,"msg":"success","data":[{"fileUrl":"<fake>/__files/<task>.png","fileType":"png",
//                                                        "consumeCoins":…,"taskCostTime":…,"nodeId":…}]}
//           queued 813 "APIKEY_TASK_IS_QUEUED", running 804 "APIKEY_TASK_IS_RUNNING",
//           failed or canceled 805 "APIKEY_TASK_STATUS_ERROR" with data.failedReason.exception_message
//   POST /task/openapi/cancel             bearer + JSON apiKey, taskId -> {"code":0,"msg":"success","data":null}
//   POST /uc/openapi/accountStatus        bearer + JSON apiKey   (GET: bearer + query apiKey)
//        -> {"code":0,"msg":"success","data":{"remainCoins":"123.5","currentTaskCounts":"1","apiType":"NORMAL"}}
//   GET  /openapi/v2/queue/status         bearer
//        -> {"code":0,"msg":"success","data":{"runningCount":r,"queuedCount":q,"totalCurrentTasks":r+q}}
//   GET  /__files/<task>.png              the task's result bytes (a small valid PNG unless scripted), no key
//
// Keys: each call is checked with the key it carries, from where the real call
// carries it (bearer header, form or JSON "apiKey", query "apiKey"). At least
// one must be present, all present ones must be the same key, and the key must
// be known and not revoked; otherwise the answer is HTTP 200 with
// {"code":412,"msg":"APIKEY_INVALID","data":null} (the upload adds "message").
// Unknown task ids (or another key's tasks) answer 404 "task not found".
//
// Scripting, by scenario:
//   - A status sequence, failure, progress or queue position for the next
//     submission:
//       TaskScript s;
//       s.steps = {{"QUEUED", {}, 3}, {"RUNNING", 0.4}, {"FAILED"}};
//       s.failure_message = "显存不足";
//       fake.queue_task(s);
//     Each status or v2 query call answers the task's current step and moves
//     to the next; the last step repeats. A canceled task answers CANCELED.
//     Scripts are taken in submission order; later submissions use the default
//     (set_default_task; QUEUED, RUNNING, SUCCESS unless changed). Set
//     TaskScript::task_id to know the id beforehand.
//   - A submission answer of another shape (bare-text data, nested taskId,
//     TASK_QUEUE_MAXED, non-JSON, HTTP 500): queue_reply(path, status, body)
//     for the next request only (queued replies of a path are used in order,
//     then the fake answers normally again), or set_reply(path, status, body)
//     for every request from now on. Extra members of the normal answer:
//     TaskScript::submit_extra (for example {"netWssUrl": "wss://…"}).
//   - Time-outs: set_delay(path, d) delays every request of the path;
//     push(path, FakeAction::after(d)) delays only the next one and then answers
//     normally (so "the first upload times out, the retry succeeds").
//   - Transport failures: fail_next(path, n) answers the next n requests with
//     HTTP 500, fail_next(path, n, Failure::Close) drops their connections
//     without a byte of answer; then the path answers normally.
//   - Downloads: the same path scripts apply to "/__files/<task>.png"
//     (fail_next(file_path(id), 1, …) or queue_reply(…, 403, …)); a huge
//     streamed result: TaskScript::result_stream_bytes.
//   - Queue counts and balances follow the tasks and keys (a task counts by the
//     status it last reported, its first step before any poll); set_reply on
//     "/openapi/v2/queue/status" or "/uc/openapi/accountStatus" for other shapes.
//   - Watching the client between two of its requests: on_request(hook).
//   Path scripts take precedence over the service's own answer and over the key
//   check; a scripted reply does not move a task to its next step.
//
// The realtime progress feed is not served here but by FakeRealtimeFeed
// (fake_realtime_feed.hpp, library lumidrel_fake_feed): put its url() into
// TaskScript::submit_extra, e.g. {"netWssUrl": feed.url("/ws/<task>")}.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_http.hpp"
#include "fakes/loopback_server.hpp"

namespace lumidrel::fakes {

using nlohmann::json;

struct RunningHubRequest {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string authorization;
  std::string body;                         // empty for multipart requests
  std::map<std::string, std::string> form;  // multipart fields other than "file"
  bool has_file = false;                    // the multipart "file" part
  std::string file_name;
  std::size_t file_size = 0;

  json json_body() const;  // null when the body is not JSON
};

// One answer of a task to a status poll.
struct TaskStep {
  TaskStep(std::string status_text, std::optional<double> percent_value = {}, std::optional<int> ahead = {},
           json extra_members = json::object())
      : status(std::move(status_text)), percent(percent_value), queue_ahead(ahead), extra(std::move(extra_members)) {}

  std::string status;              // sent as it is ("RUNNING", "运行中", "task-not-finish", ...)
  std::optional<double> percent;   // sent as "percent"
  std::optional<int> queue_ahead;  // sent as "queueAhead"
  json extra;                      // further members of the status and v2 query answers
};

struct TaskScript {
  std::optional<std::string> task_id;  // random 19 digits when unset
  std::vector<TaskStep> steps = {{"QUEUED"}, {"RUNNING"}, {"SUCCESS"}};
  std::string failure_message = "任务执行失败";  // reported by failed tasks
  std::string consume_coins = "2";
  std::optional<json> outputs;              // replaces the outputs call's data (and the v2 "results")
  std::optional<std::string> result_bytes;  // served at file_path(id); a small PNG when unset
  // When set, file_path(id) answers this many bytes instead (a PNG signature,
  // then zeros), made piece by piece as the client reads them, so a body of
  // gigabytes costs the fake no memory. Sent with its length unless chunked.
  std::uint64_t result_stream_bytes = 0;
  bool result_stream_chunked = false;
  json submit_extra = json::object();  // merged into the submission answer (its data object)
};

struct FakeTask {
  std::string id;
  std::string api_key;
  std::string submit_path;
  std::string workflow_id;  // workflowId of a create call, the id in an AI-app path
  json submission;          // the submission's JSON body
  TaskScript script;
  std::size_t polls = 0;    // status and v2 query calls answered so far
  std::string last_status;  // empty until polled
  bool canceled = false;
};

class FakeRunningHub {
 public:
  enum class Failure { Http500, Close };

  FakeRunningHub();
  ~FakeRunningHub();
  FakeRunningHub(const FakeRunningHub&) = delete;
  FakeRunningHub& operator=(const FakeRunningHub&) = delete;

  // Listens on a free port (or the given one); false when binding failed.
  bool start(int port = 0);
  void stop();
  // Down: the port refuses connections. Up again on the same port.
  void set_down(bool down);
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  static std::string file_path(const std::string& task_id) { return "/__files/" + task_id + ".png"; }
  // The path of an AI app's run, and the service's refusal of a run while
  // the account's queue is full (code 421, no task made): queue_reply(
  // ai_app_path(id), 200, AI_APP_QUEUE_FULL) refuses the next run.
  static std::string ai_app_path(const std::string& webapp_id) { return "/openapi/v2/run/ai-app/" + webapp_id; }
  static constexpr const char* AI_APP_QUEUE_FULL =
      R"({"taskId":"","status":"FAILED","errorCode":"421","errorMessage":"421 TASK_QUEUE_MAXED","results":null})";

  // ---- keys ---------------------------------------------------------------------
  void add_key(const std::string& api_key, double balance, bool revoked = false);  // replaces a key
  void revoke_key(const std::string& api_key);

  // ---- path scripts (exact paths; "" in set_reply/set_delay means every path) ----
  void set_reply(const std::string& path, int status, const std::string& body,
                 const std::string& content_type = "application/json");
  void set_delay(const std::string& path, std::chrono::milliseconds delay);
  void queue_reply(const std::string& path, int status, const std::string& body,
                   const std::string& content_type = "application/json");
  void push(const std::string& path, FakeAction action);  // next request of path only, in order
  void fail_next(const std::string& path, int count, Failure how = Failure::Http500);
  void clear_scripts();

  // ---- tasks --------------------------------------------------------------------
  void queue_task(TaskScript script);
  void set_default_task(TaskScript script);
  std::vector<FakeTask> tasks() const;  // in submission order
  std::optional<FakeTask> task(const std::string& id) const;
  // Bytes kept from an upload, by the fileName it was answered with.
  std::optional<std::string> uploaded(const std::string& file_name) const;

  // ---- what it received ----------------------------------------------------------
  std::vector<RunningHubRequest> requests(const std::string& path = {}) const;
  // Called with every request as it arrives (recorded, not yet answered), on
  // the server's thread: a client that waits for the answer is between two
  // steps, so a test can look at the state the client left. An empty function
  // removes the hook.
  void on_request(std::function<void(const RunningHubRequest&)> hook);
  std::size_t count(const std::string& path) const { return requests(path).size(); }
  void clear_requests();

  // Back to a fresh fake: no keys, tasks, uploads, scripts, records or hook.
  void reset();
  // The control routes the standalone program offers, JSON in and out:
  //   POST /__fake/keys {api_key, balance, revoked}   POST /__fake/revoke {api_key}
  //   POST /__fake/reply {path, status, body (text, or JSON sent as JSON), once, content_type}
  //   POST /__fake/delay {path, ms, once}             POST /__fake/fail {path, count, close}
  //   POST /__fake/tasks {task_id, statuses: [..] | steps: [{status, percent, queue_ahead, extra}],
  //                       failure_message, consume_coins, outputs, submit_extra,
  //                       result_stream_bytes, result_stream_chunked}              (queue_task)
  //   GET  /__fake/tasks   GET /__fake/requests?path=   POST /__fake/reset
  void enable_control_routes();
  // More "/__fake/..." control routes, for the program that runs this fake
  // beside others (the realtime feed): called with the method, the path and
  // the JSON body of a control request this fake does not know; an answer
  // is sent as it is, nothing means "not found".
  using ControlExtension =
      std::function<std::optional<json>(const std::string& method, const std::string& path, const json& body)>;
  void extend_control(ControlExtension extension);

 private:
  struct Key {
    double balance = 0;
    bool revoked = false;
  };
  struct PathScript {
    std::optional<FakeAction> always;
    std::deque<FakeAction> once;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  std::optional<FakeAction> take_action(const std::string& path);
  void speak(const httplib::Request& req, const RunningHubRequest& rec, httplib::Response& res);
  std::string new_task_id();

  mutable std::mutex mu_;
  LoopbackServer server_;
  bool control_routes_ = false;
  std::map<std::string, Key> keys_;
  std::map<std::string, PathScript> scripts_;
  std::deque<TaskScript> task_queue_;
  TaskScript default_task_;
  std::vector<FakeTask> tasks_;
  std::map<std::string, std::string> uploads_;
  std::vector<RunningHubRequest> requests_;
  std::function<void(const RunningHubRequest&)> hook_;
  ControlExtension control_extension_;
  std::mt19937_64 random_;

  // Handlers that wait (delays) wake up when the fake stops or its scripts are
  // cleared, so stopping never waits for a long delay to run out.
  FakeWaiter waiter_;
};

}  // namespace lumidrel::fakes
