#pragma once
// Everything the program says to RunningHub's OpenAPI: the transport with its
// retry rule, uploads, submissions, status, outputs, legacy and cancel
// queries, the account balance and the queue counts.
//
// Failures (see runninghub_error.hpp): the service's refusals, unreadable
// answers and requests without a usable answer are RunningHubError (502; 504
// for a time-out); a refused option or instance type is
// core::InvalidValueError; an unreadable workflow file is an Internal
// AppError. No message and no console line carries an API key or an address
// with its query.
//
// Stateless apart from the HTTP connections it keeps: any thread may call any
// operation at any time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cloud/runninghub_error.hpp"
#include "cloud/runninghub_extract.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"

namespace lumidrel::cloud {

// Longest answer body read from the service (its answers are JSON of a few
// kilobytes): a longer one ends the transfer and fails like a lost answer,
// instead of growing in memory without end.
inline constexpr std::size_t RH_MAX_ANSWER_BYTES = 8u << 20;

// One request to the service.
struct RhCall {
  std::string method = "POST";
  std::string base_url;  // scheme://host[:port], no trailing "/"
  std::string path;      // "/task/openapi/status"
  // Sent percent-encoded after "?"; never shown in a message.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // to connect, and the longest silence after
  int attempts = 3;
  bool expect_json = true;
  // A submission creates a task the user pays for: once any of it may have
  // reached the service (a read time-out, an error status) it is not sent
  // again, only when the connection failed before it left.
  bool submission = false;
  // The API key the request carries, for keeping it out of messages.
  std::string api_key;
};

struct RhReply {
  int status = 0;
  std::string body;
  ordered_json json;  // the parsed body; null when no JSON was expected
};

// Sends `call` up to call.attempts times. An HTTP status of 400 or more is a
// failure like a lost connection; failures pause step × attempt (at most the
// cap, both from `timings`) and try again, the last one is thrown as a
// RunningHubTransportError naming method and path. An answer longer than
// RH_MAX_ANSWER_BYTES is such a failure too. A body that is no JSON
// fails at once: "Invalid JSON from RunningHub: ...".
RhReply rh_request(net::HttpClient& http, const config::Timings& timings, const RhCall& call);

using RhRequestFn = std::function<RhReply(const RhCall&)>;
// Account name -> that account's selected RunningHub key, or "" for none.
using KeyProvider = std::function<std::string(const std::string& account)>;

// The calls that need a key before anything is sent. Built per use.
class RunningHubClient {
 public:
  RunningHubClient(std::string base_url, KeyProvider key_provider, RhRequestFn request, config::Timings timings,
                   std::string default_image_node = std::string(config::RH_NODE_LOAD_IMAGE));

  // Sends the whole file; answers RunningHub's fileName for it.
  std::string upload_image(const std::filesystem::path& path, const std::string& account);
  ordered_json query_outputs(const std::string& task_id, const std::string& account);
  ordered_json cancel(const std::string& task_id, const std::string& account);
  // Runs an AI app; answers the whole answer, which carries taskId (at the top
  // or in data). Throws RunningHubError "AI 应用提交失败: ..." without one.
  ordered_json run_ai_app(const std::string& webapp_id, const ordered_json& node_info_list, const std::string& account,
                          std::string_view instance_type = "default");
  ordered_json query_ai_app(const std::string& task_id, const std::string& account);

  const std::string& base_url() const { return base_url_; }
  const std::string& default_image_node() const { return default_image_node_; }

 private:
  // The account's key; RunningHubError "RunningHub API Key 未配置" without one.
  std::string key_for(const std::string& account) const;
  RhCall call(std::string path, const std::string& key, std::chrono::milliseconds timeout) const;

  std::string base_url_;
  KeyProvider key_provider_;
  RhRequestFn request_;
  config::Timings timings_;
  std::string default_image_node_;
};

// Queue counts of an account: running, queued, total.
using RhQueueCounts = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The operations the pipeline, the polling and the routes call, each with the
// key of the account it names.
class RunningHubApi {
 public:
  RunningHubApi(std::string base_url, KeyProvider key_provider, std::filesystem::path resource_dir,
                config::Timings timings);

  std::string rh_upload_image(const std::filesystem::path& filepath, const std::string& account);
  // Task data with `taskId` (text) and whatever else the service sent, such as
  // the realtime feed address. A full queue fails with a message containing
  // "TASK_QUEUE_MAXED".
  ordered_json rh_submit_task(const std::string& file_name, const std::string& workflow_id, const std::string& account,
                              const std::string& workflow_key, const nlohmann::json& workflow_params,
                              std::string_view instance_type = "default");
  // (status, results, raw answer); the status is upper case, PROCESSING when
  // the answer says nothing definite.
  std::tuple<std::string, ordered_json, ordered_json> rh_query_task(const std::string& task_id,
                                                                    const std::string& account);
  ordered_json rh_query_legacy(const std::string& task_id, const std::string& account);
  // The answer, or an empty object when there are no outputs (yet) or the
  // query failed.
  ordered_json rh_query_outputs(const std::string& task_id, const std::string& account);
  ordered_json rh_cancel_task(const std::string& task_id, const std::string& account);
  // The account status answer (balance: extract_rh_balance).
  ordered_json rh_query_account_status(const std::string& account);
  ordered_json rh_query_account_status_for_key(const std::string& api_key);
  // Nothing when the counts cannot be had, which is not the same as an empty
  // queue.
  std::optional<RhQueueCounts> rh_get_queue_status(const std::string& account);

  // `text` with the account's API key (as it is and percent-encoded) blotted
  // out, for lines and messages built from the service's answers or from
  // addresses it gave.
  std::string without_api_key(const std::string& account, std::string text) const;

  RunningHubClient client();
  // The transport bound to this object's connections and timings.
  RhReply request(const RhCall& call);

 private:
  RhCall call(std::string method, std::string path, const std::string& key, std::chrono::milliseconds timeout,
              bool bearer) const;
  std::tuple<std::string, ordered_json, ordered_json> legacy_status(const std::string& task_id,
                                                                    const std::string& account);

  std::string base_url_;
  KeyProvider key_provider_;
  std::filesystem::path resource_dir_;
  config::Timings timings_;
  net::HttpClient http_;
};

}  // namespace lumidrel::cloud
