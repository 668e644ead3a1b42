// RunningHub's answers as the client reads them: any bytes the service (or
// something pretending to be it) sends go through the same parse as in the
// client, then through every search, the status rules, the submission reader
// and, read as the page's options, the node-list builders. Nothing may crash
// or overflow the stack, and what comes out must stay inside its contract.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/rh_result_url.hpp"
#include "cloud/runninghub_error.hpp"
#include "cloud/runninghub_extract.hpp"
#include "fuzz/finding.hpp"

namespace cloud = lumidrel::cloud;
using lumidrel::fuzzing::finding;
using nlohmann::ordered_json;

namespace {

void check_submission(const ordered_json& answer) {
  try {
    auto task = cloud::extract_rh_submit_task_data(answer);
    const auto* id = cloud::rh_member(task, "taskId");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
      finding("submission accepted without a text taskId: " + cloud::render_rh_json(answer));
  } catch (const cloud::RunningHubError&) {
  }
}

// Every address the result search answers is absolute.
void check_result_url(const std::optional<std::string>& url) {
  if (!url) return;
  auto lower = url->substr(0, 8);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    finding("result address not absolute: " + *url);
}

void check_node_lists(const ordered_json& answer) {
  const nlohmann::json params(answer);
  for (const char* tool : {"hd_backup", "ultra_upscale", "portrait_hd", "old_photo_restore"}) {
    try {
      auto list = cloud::build_rh_node_info_list("f.png", tool, params);
      if (!list.is_array() || list.empty() || (*list.begin())["fieldName"] != "image")
        finding(std::string("node list without its image entry for ") + tool);
    } catch (const lumidrel::core::InvalidValueError&) {
    }
  }
  if (answer.is_string()) {
    try {
      auto type = cloud::normalize_rh_instance_type(answer.get_ref<const std::string&>());
      if (type != "plus" && type != "default") finding("instance type " + type);
    } catch (const lumidrel::core::InvalidValueError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The same bytes as a text member of an answer: searched for an address
  // inside it, or read as JSON sent as text.
  check_result_url(cloud::normalize_rh_result_url(ordered_json(std::string(body)), "https://www.runninghub.cn/api"));
  check_result_url(cloud::extract_rh_result_url(ordered_json(std::string(body)), nullptr, "https://www.runninghub.cn"));
  ordered_json answer;
  try {
    answer = cloud::parse_rh_json(body);
  } catch (const cloud::RunningHubError&) {
    return 0;
  }

  if (const auto* found = cloud::find_first_value(answer, {"taskId", "task_id", "status"})) {
    if (found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty()))
      finding("the search answered null or empty text");
  }
  (void)cloud::extract_numeric_value(answer, {"runningCount", "queuedCount"});
  if (auto p = cloud::extract_task_percent(answer); p && !(*p >= 0 && *p <= 100))
    finding("percent outside 0..100: " + std::to_string(*p));
  if (auto ahead = cloud::extract_rh_queue_ahead(answer); ahead && *ahead < 0) finding("negative queue position");
  (void)cloud::extract_consume_coins({&answer, nullptr});
  (void)cloud::extract_rh_balance(answer);
  if (auto url = cloud::extract_net_wss_url(answer); url && url->empty()) finding("empty realtime address");
  if (cloud::extract_rh_failure_message(answer).empty()) finding("empty failure message");
  (void)cloud::is_rh_task_not_found(answer);
  (void)cloud::is_rh_success_code(answer);
  (void)cloud::rh_response_message(answer);

  const auto status = cloud::extract_task_status(answer);
  if (status.empty()) finding("empty task status");
  if (auto again = cloud::normalize_rh_status(ordered_json(status)); !again || *again != status)
    finding("status not stable under normalisation: " + status);
  (void)cloud::normalize_rh_status(answer);

  check_result_url(cloud::extract_rh_result_url(answer, answer, "https://www.runninghub.cn"));
  check_submission(answer);
  check_node_lists(answer);
  return 0;
}
