#pragma once
// Reading RunningHub's answers and building what we send it, without any I/O
// apart from the workflow file. The service's answers vary in shape from one
// endpoint (and one service version) to the next, so fields are found by
// tolerant searches. Those searches return the first match in the order the
// members arrived, which is why every answer is an ordered_json.
//
// Errors: a refused workflow option or instance type is a
// core::InvalidValueError (the caller sent it); an answer we cannot use is a
// RunningHubError (runninghub_error.hpp); an unreadable workflow file is a
// core::AppError of kind Internal (it ships with the program).
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace lumidrel::cloud {

using nlohmann::ordered_json;

// ---- status vocabulary -------------------------------------------------------
using StatusSet = std::set<std::string, std::less<>>;
extern const StatusSet RH_SUCCESS_STATUSES;
extern const StatusSet RH_FAILED_STATUSES;
extern const StatusSet RH_RUNNING_STATUSES;
extern const StatusSet RH_KNOWN_STATUSES;
// Localised status words (white space removed) -> the status they mean.
extern const std::map<std::string, std::string, std::less<>> RH_STATUS_ALIASES;

// Deepest nesting we read in an answer of the service. Its answers need a
// handful of levels; everything that walks a value (copying, printing) recurses
// once per level, so deeper text is refused before it is parsed.
inline constexpr std::size_t RH_MAX_JSON_NESTING = 64;

// Parses an answer body. Fails with RunningHubError "Invalid JSON from
// RunningHub: {reason}" for text that is no JSON or nests too deeply.
ordered_json parse_rh_json(std::string_view body);

// The service's answers rendered into messages: compact, non-ASCII kept.
std::string render_rh_json(const ordered_json& value);

// The member `key` of an object; nullptr when absent or not an object.
const ordered_json* rh_member(const ordered_json& obj, std::string_view key);
// A value that says something: not absent, null, "", 0, false or an empty
// array or object (the service leaves optional members in any of these forms).
bool rh_given(const ordered_json* value);

// `code` absent, null, 0 or "0".
bool is_rh_success_code(const ordered_json& response);
// For failures built from an answer: its `msg`, else `message`, else the whole
// answer rendered as text.
std::string rh_response_message(const ordered_json& response);

// ---- field searches ------------------------------------------------------------
// The first value under one of `keys` that is neither null nor "": an object's
// own members (in order) before anything nested in them, then each member's
// value in order, depth first; arrays are searched element by element. Answers
// a pointer into `value`, or nullptr. Walks with its own stack, so any depth is
// safe.
const ordered_json* find_first_value(const ordered_json& value, std::initializer_list<std::string_view> keys);
// The same search, taking at a key only a value that `accept` approves; any
// other value there is passed over as if the key were absent.
const ordered_json* find_first_value(const ordered_json& value, std::span<const std::string_view> keys,
                                     bool (*accept)(const ordered_json&));
// Text without white space at either end, the wide spaces of Chinese text
// included.
std::string_view strip_rh_spaces(std::string_view text);

// A JSON number, or a text holding a decimal number (trimmed); nothing else.
std::optional<double> extract_numeric_value(const ordered_json& raw, std::initializer_list<std::string_view> keys);
// Percent 0..100; a value in [0, 1) is a fraction. Only JSON numbers count.
std::optional<double> extract_task_percent(const ordered_json& raw);
// Tasks ahead in the service's queue, at least 0.
std::optional<std::int64_t> extract_rh_queue_ahead(const ordered_json& raw);
// Coins a task used: from the first answer that names them.
std::optional<double> extract_consume_coins(std::initializer_list<const ordered_json*> payloads);
// An account's coin balance. A whole number comes back whole; render it with
// core::whole_or_fraction.
std::optional<double> extract_rh_balance(const ordered_json& raw);
// The realtime progress feed address a task came with.
std::optional<std::string> extract_net_wss_url(const ordered_json& raw);
// The service's own failure text, trimmed, or `fallback` ("FAILED" when empty).
std::string extract_rh_failure_message(const ordered_json& raw, std::string_view fallback = {});
// The task is unknown to the service (never existed, or expired).
bool is_rh_task_not_found(const ordered_json& raw);

// ---- status ----------------------------------------------------------------------
// Upper-case status with runs of white space, "-" and "_" made one "_"; a
// localised word becomes its alias. Nothing for non-text or blank values.
std::optional<std::string> normalize_rh_status(const ordered_json& value);
// The status an answer reports; PROCESSING when it says nothing definite.
std::string extract_task_status(const ordered_json& raw);
// The status the answer itself states (what extract_task_status reads from
// it), or nothing when it states none and extract_task_status only assumes
// PROCESSING. The text may be a word outside RH_KNOWN_STATUSES.
std::optional<std::string> stated_task_status(const ordered_json& raw);

// The task data of a submission's answer: its `data` object (or the whole
// answer) with `taskId` set, always as text. Throws RunningHubError
// "任务提交失败: ..." for a refusal (the queue-full refusal says
// "TASK_QUEUE_MAXED" there), or a message about the shape.
ordered_json extract_rh_submit_task_data(const ordered_json& response);

// ---- what we send ----------------------------------------------------------------
// The value a workflow option sends; `raw` is nullptr (or null) when the page
// did not send it. Throws core::InvalidValueError "invalid workflow param
// value: ..." / "workflow param out of range: ...".
nlohmann::json coerce_rh_node_param_value(const config::NodeParam& descriptor, const nlohmann::json* raw);
bool coerce_rh_boolean_param_value(const config::NodeParam& descriptor, const nlohmann::json* raw);
// "default" or "plus"; empty text means "default". Throws
// core::InvalidValueError "invalid RunningHub instance type: ...".
std::string normalize_rh_instance_type(std::string_view instance_type);

// nodeInfoList for a tool: the image entry, then one entry per option of the
// tool. `workflow_params` is the page's options object (or null).
ordered_json build_rh_node_info_list(std::string_view file_name, std::string_view workflow_key,
                                     const nlohmann::json& workflow_params);
ordered_json build_old_photo_restore_node_info_list(std::string_view file_name, const nlohmann::json& workflow_params);

// The `workflow` text for the create call, from the tool's file under
// resource_dir; nothing for a tool without a file or for an editor export.
std::optional<std::string> load_rh_workflow_payload(const std::filesystem::path& resource_dir,
                                                    std::string_view workflow_key);

}  // namespace lumidrel::cloud
