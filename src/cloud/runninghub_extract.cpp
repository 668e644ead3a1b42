/*
 * Turns RunningHub's loosely shaped JSON answers into statuses, task ids, numbers and failure
 * texts, and builds the nodeInfoList and workflow text sent with a task. Answers are parsed by
 * parse_rh_json with a nesting cap. They are then read through find_first_value, a depth-first
 * search that returns the first accepted value under any of several key spellings; the numeric,
 * status and message extractors are thin layers over it. On the sending side, each option's raw
 * value from the page is coerced against its config::NodeParam descriptor and wrapped in
 * nodeId/fieldName/fieldValue entries after the image entry. Only load_rh_workflow_payload touches
 * the file system.
 */
#include "cloud/runninghub_extract.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cloud/runninghub_error.hpp"
#include "core/console.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::cloud {

using nlohmann::json;

// Status words as normalize_status_text produces them. The three sets share no word, and
// RH_KNOWN_STATUSES is their union.
const StatusSet RH_SUCCESS_STATUSES = {"DONE", "SUCCESS", "COMPLETE", "FINISHED", "COMPLETED", "SUCCEEDED"};
const StatusSet RH_FAILED_STATUSES = {"FAIL", "ERROR", "FAILED", "CANCELED", "CANCELLED"};
const StatusSet RH_RUNNING_STATUSES = {"QUEUED", "PENDING", "RUNNING", "NOT_FINISH", "PROCESSING", "TASK_NOT_FINISH"};
// Built once at static initialisation by a lambda so it can stay const; it reads the three sets
// above, which are defined earlier in this file and so are initialised first.
const StatusSet RH_KNOWN_STATUSES = [] {
  StatusSet all = RH_SUCCESS_STATUSES;
  all.insert(RH_FAILED_STATUSES.begin(), RH_FAILED_STATUSES.end());
  all.insert(RH_RUNNING_STATUSES.begin(), RH_RUNNING_STATUSES.end());
  return all;
}();

// Keys are looked up after all white space is removed from the raw text, with no case or separator
// folding. Every value is in RH_KNOWN_STATUSES, so an alias hit always yields a known status.
const std::map<std::string, std::string, std::less<>> RH_STATUS_ALIASES = {
    {"已完成", "SUCCESS"},    {"完成", "SUCCESS"},      {"处理完成", "SUCCESS"},  {"成功", "SUCCESS"},
    {"已成功", "SUCCESS"},    {"排队中", "QUEUED"},     {"队列中", "QUEUED"},     {"等待中", "PENDING"},
    {"处理中", "PROCESSING"}, {"运行中", "PROCESSING"}, {"进行中", "PROCESSING"}, {"未完成", "PROCESSING"},
    {"失败", "FAILED"},       {"已失败", "FAILED"},     {"处理失败", "FAILED"},   {"取消", "CANCELED"},
    {"已取消", "CANCELED"},
};

namespace {

// Length of the white-space character at text[i], 0 when there is none. The
// service's texts are Chinese as often as not, so the wide spaces count too.
std::size_t space_at(std::string_view t, std::size_t i) {
  // Precondition: i < t.size(). Space, tab through carriage return, and the four separator
  // controls are one-byte spaces. byte() answers 0 past the end, so a multibyte sequence cut off
  // at the end is never read out of bounds and is simply not a space.
  auto c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  auto byte = [&](std::size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8a) || byte(2) == 0xa8 || byte(2) == 0xa9 || byte(2) == 0xaf))
    return 3;                                                     // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view strip_spaces(std::string_view t) {
  std::size_t begin = 0;
  while (begin < t.size()) {
    auto n = space_at(t, begin);
    if (n == 0) break;
    begin += n;
  }
  t.remove_prefix(begin);
  // From the back: find the last position after which only white space follows.
  std::size_t end = 0, i = 0;
  while (i < t.size()) {
    auto n = space_at(t, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return t.substr(0, end);
}

// Only ASCII letters change, so UTF-8 bytes of Chinese text pass through untouched.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Default acceptor of find_first_value: a key holding null or "" is passed over so the search goes
// on to later or nested matches; 0, false and empty containers do count as found.
bool counts_as_found(const ordered_json& v) {
  return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

// 0, 0.0, "0" and false: what the service writes for "no error".
bool is_zero_like(const ordered_json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  // Only the exact text "0" is zero-like; " 0" or "0.0" count as an error code.
  if (v.is_string()) return v.get_ref<const std::string&>() == "0";
  return false;
}

// Strings come out without quotes; anything else as compact JSON.
std::string as_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : render_rh_json(v); }

std::optional<double> parse_decimal(std::string_view text) {
  text = strip_spaces(text);
  // std::from_chars rejects a leading '+', so one is removed here first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Hexadecimal, "inf" and "nan" are not what the service means by a number.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "1-2" passes the character filter, but from_chars stops at
  // the second '-' and the end check refuses it. An overflow such as "1e999" fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> number_of(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t truncate_to_int64(double v) {
  // The cast is only defined inside the range.
  constexpr double limit = 9.2e18;
  // 9.2e18 lies just under 2^63 (about 9.223e18), so every value between the limits fits the cast;
  // beyond them the result saturates. Inside, the cast truncates toward zero: 3.9 gives 3 and -2.5
  // gives -2.
  if (v >= limit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// ---- the same helpers over the page's options (plain json) ----
std::string display(const json& v) {
  // Same compact rendering as render_rh_json, for the page's plain json options.
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<double> number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Converts the plain json value into ordered_json so the entry can join the list sent to the
// service.
ordered_json node_entry(std::string_view node_id, std::string_view field_name, const json& value) {
  ordered_json e = ordered_json::object();
  e["nodeId"] = std::string(node_id);
  e["fieldName"] = std::string(field_name);
  e["fieldValue"] = ordered_json(value);
  return e;
}

const json* option_of(const json& params, const std::string& name) {
  // The page may send no options object at all; every option then falls back to its descriptor's
  // default.
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

const config::NodeParam& descriptor_of(std::string_view tool, std::string_view option) {
  // A tool or option missing from the config map throws std::out_of_range or std::logic_error, not
  // the InvalidValueError used for bad input from the caller.
  const auto& params = config::RH_WORKFLOW_NODE_PARAM_MAP.at(std::string(tool));
  for (const auto& p : params)
    if (p.option == option) return p;
  throw std::logic_error("no workflow option " + std::string(option) + " for " + std::string(tool));
}

}  // namespace

// ---- parsing and rendering -----------------------------------------------------

const ordered_json* rh_member(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Example: number 0 and "" are not given, but the text "0" is. Any other type counts as given.
bool rh_given(const ordered_json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_structured()) return !v->empty();
  return true;
}

ordered_json parse_rh_json(std::string_view body) {
  // The depth check runs on the raw text, so a deeply nested body never reaches the recursive
  // parser; both failures become RunningHubError, which answers 502.
  if (core::json_nested_deeper_than(body, RH_MAX_JSON_NESTING))
    throw RunningHubError("Invalid JSON from RunningHub: nested deeper than " + std::to_string(RH_MAX_JSON_NESTING) +
                          " levels");
  try {
    return ordered_json::parse(body);
  } catch (const ordered_json::exception& e) {
    throw RunningHubError(std::string("Invalid JSON from RunningHub: ") + e.what());
  }
}

std::string render_rh_json(const ordered_json& value) {
  // replace makes invalid UTF-8 inside strings come out as U+FFFD instead of making dump throw;
  // ensure_ascii false keeps Chinese readable.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool is_rh_success_code(const ordered_json& response) {
  const auto* code = rh_member(response, "code");
  // A non-object answer has no `code` member here and therefore counts as success. The texts "00"
  // and "true" fail.
  if (!code || code->is_null()) return true;
  if (code->is_number()) return code->get<double>() == 0.0;
  return code->is_string() && code->get_ref<const std::string&>() == "0";
}

std::string rh_response_message(const ordered_json& response) {
  for (const char* key : {"msg", "message"})
    if (const auto* v = rh_member(response, key); v && rh_given(v)) return as_text(*v);
  return render_rh_json(response);
}

// ---- searches ----------------------------------------------------------------------

const ordered_json* find_first_value(const ordered_json& value, std::span<const std::string_view> keys,
                                     bool (*accept)(const ordered_json&)) {
  // Depth first, visiting each node before its children and the children in
  // order: the same order as the plain recursive search, kept on the heap so
  // that no answer can run the stack out.
  auto wanted = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  // Only structured values are pushed, since scalars cannot hold keys. The pointers stay valid
  // because `value` is not changed during the walk.
  std::vector<const ordered_json*> pending{&value};
  while (!pending.empty()) {
    const ordered_json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it)
        if (wanted(it.key()) && accept(*it)) return &*it;
      const auto first = pending.size();
      for (const auto& child : *node)
        if (child.is_structured()) pending.push_back(&child);
      // Children are pushed in order and then reversed so the first child sits at the back and is
      // popped first. Example: {"a":{"x":1},"b":{"x":2}} searched for x visits a before b and
      // returns 1.
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    } else if (node->is_array()) {
      const auto first = pending.size();
      for (const auto& child : *node)
        if (child.is_structured()) pending.push_back(&child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
  return nullptr;
}

const ordered_json* find_first_value(const ordered_json& value, std::initializer_list<std::string_view> keys) {
  // The initializer_list lives until the end of the full call expression, so the span over it
  // stays valid for the whole search.
  return find_first_value(value, std::span<const std::string_view>(keys.begin(), keys.size()), counts_as_found);
}

std::string_view strip_rh_spaces(std::string_view text) { return strip_spaces(text); }

std::optional<double> extract_numeric_value(const ordered_json& raw, std::initializer_list<std::string_view> keys) {
  // The search stops at the first match even when that value is not numeric. Example:
  // {"balance":"n/a","coins":5} gives nothing for the balance keys.
  const auto* v = find_first_value(raw, keys);
  return v ? number_of(*v) : std::nullopt;
}

std::optional<double> extract_task_percent(const ordered_json& raw) {
  const auto* v = find_first_value(raw, {"percent", "percentage", "progress"});
  // Numeric text such as "50" is not read here.
  if (!v || !v->is_number()) return std::nullopt;
  double p = v->get<double>();
  // Example: 0.5 becomes 50, 1 stays 1 percent, 150 clamps to 100 and -3 to 0.
  if (p >= 0 && p < 1) p *= 100;
  return std::clamp(p, 0.0, 100.0);
}

std::optional<std::int64_t> extract_rh_queue_ahead(const ordered_json& raw) {
  auto v = extract_numeric_value(
      raw, {"queueAhead", "queue_ahead", "aheadCount", "ahead_count", "queueRank", "queue_rank", "queuePosition",
            "queue_position", "waitCount", "wait_count", "waitingCount", "waiting_count"});
  if (!v) return std::nullopt;
  // Example: 2.7 gives 2 and -1 gives 0.
  return std::max<std::int64_t>(0, truncate_to_int64(*v));
}

std::optional<double> extract_consume_coins(std::initializer_list<const ordered_json*> payloads) {
  for (const auto* payload : payloads) {
    // Payloads are tried in order and null pointers are skipped. A payload whose coin value is
    // unreadable yields nothing, and the next payload is tried.
    if (!payload) continue;
    if (auto v = extract_numeric_value(
            *payload, {"consumeCoins", "consume_coins", "consumedCoins", "consumed_coins", "costCoins", "cost_coins"}))
      return v;
  }
  return std::nullopt;
}

std::optional<double> extract_rh_balance(const ordered_json& raw) {
  return extract_numeric_value(raw, {"balance", "coins", "coin", "availableCoins", "available_coins", "remainCoins",
                                     "remain_coins", "remainingCoins", "remaining_coins"});
}

std::optional<std::string> extract_net_wss_url(const ordered_json& raw) {
  // A first match that is not text gives nothing; the search does not look further.
  const auto* v = find_first_value(raw, {"netWssUrl", "net_wss_url", "wssUrl", "websocketUrl", "wsUrl"});
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string extract_rh_failure_message(const ordered_json& raw, std::string_view fallback) {
  // The specific failure keys are searched through the whole answer first, so a nested
  // errorMessage wins over a top-level msg.
  const auto* v = find_first_value(raw, {"errorMessage", "error_message", "failedReason", "failed_reason"});
  if (!v) v = find_first_value(raw, {"message", "msg"});
  if (v) {
    auto text = std::string(strip_spaces(as_text(*v)));
    // A value that trims to nothing falls back rather than continuing the search.
    if (!text.empty()) return text;
  }
  return fallback.empty() ? std::string("FAILED") : std::string(fallback);
}

namespace {
bool says_not_found(std::string_view text) {
  // Lowercasing affects only the ASCII phrase; the Chinese phrases are matched byte for byte.
  auto lower = core::to_lower_ascii(text);
  return lower.find("task not found") != std::string::npos || lower.find("任务不存在") != std::string::npos ||
         lower.find("已过期") != std::string::npos;
}
}  // namespace

bool is_rh_task_not_found(const ordered_json& raw) {
  // An answer without any failure text gives the fallback, which says nothing.
  return says_not_found(extract_rh_failure_message(raw, "FAILED"));
}

// ---- status -------------------------------------------------------------------------

namespace {
// Two passes. The first folds each run of white space, '-' and '_' into one '_' and upper-cases,
// so "task not-finish" gives "TASK_NOT_FINISH". If that is not known, the original text with all
// white space removed is looked up among the aliases. Failing both, the folded text is returned
// even though it is unknown, e.g. "Weird" gives "WEIRD".
std::optional<std::string> normalize_status_text(std::string_view text) {
  auto stripped = strip_spaces(text);
  if (stripped.empty()) return std::nullopt;
  std::string joined;
  bool in_run = false;
  for (std::size_t i = 0; i < stripped.size();) {
    auto n = space_at(stripped, i);
    bool sep = n > 0 || stripped[i] == '-' || stripped[i] == '_';
    if (sep) {
      if (!in_run) joined += '_';
      in_run = true;
      i += n > 0 ? n : 1;
    } else {
      in_run = false;
      joined += stripped[i++];
    }
  }
  auto upper = upper_ascii(joined);
  if (RH_KNOWN_STATUSES.contains(upper)) return upper;

  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    if (auto n = space_at(text, i)) {
      i += n;
    } else {
      compact += text[i++];
    }
  }
  if (auto it = RH_STATUS_ALIASES.find(compact); it != RH_STATUS_ALIASES.end()) return it->second;
  return upper;
}

}  // namespace

std::optional<std::string> normalize_rh_status(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  return normalize_status_text(value.get_ref<const std::string&>());
}

std::string extract_task_status(const ordered_json& raw) { return stated_task_status(raw).value_or("PROCESSING"); }

std::optional<std::string> stated_task_status(const ordered_json& raw) {
  // The checks run in precedence order. Any non-zero-like errorCode anywhere in the answer means
  // FAILED, even next to a SUCCESS status; errorCode null or "" is skipped by the search.
  if (const auto* code = find_first_value(raw, {"errorCode", "error_code"}); code && !is_zero_like(*code))
    return "FAILED";
  // Only a failure message in text form that says the task is missing or expired decides the
  // status here.
  if (const auto* msg = find_first_value(raw, {"errorMessage", "error_message", "failedReason", "failed_reason"});
      msg && msg->is_string() && says_not_found(msg->get_ref<const std::string&>()))
    return "FAILED";
  // A top-level `data` text counts only when it normalises to a known status, so a `data` that
  // holds something else, such as an id, is not taken for a status.
  if (const auto* data = rh_member(raw, "data"); data && data->is_string()) {
    auto s = normalize_rh_status(*data);
    if (s && RH_KNOWN_STATUSES.contains(*s)) return *s;
  }
  if (const auto* st = find_first_value(raw, {"taskStatus", "task_status", "status", "state"})) {
    auto s = normalize_rh_status(*st);
    // Here even an unknown word is accepted. A non-text status field yields nothing and falls
    // through, because the search stopped at it.
    if (s && !s->empty()) return *s;
  }
  // A non-zero `code` is checked last, only after no status was found.
  if (raw.is_object() && !is_rh_success_code(raw)) return "FAILED";
  return std::nullopt;
}

ordered_json extract_rh_submit_task_data(const ordered_json& response) {
  if (!response.is_object()) throw RunningHubError("任务提交后返回格式无效: " + render_rh_json(response));
  // A refusal is reported before the shape is checked, with the service's own message.
  if (!is_rh_success_code(response)) throw RunningHubRefusal("任务提交失败: " + rh_response_message(response));

  ordered_json task;
  const auto* data = rh_member(response, "data");
  // When `data` is absent, null, "", 0, false or empty, the whole answer is taken as the task.
  if (!data || !rh_given(data)) {
    task = response;
  } else if (data->is_string()) {
    task = ordered_json::object();
    task["taskId"] = *data;
  } else if (data->is_object()) {
    task = *data;
  } else {
    throw RunningHubError("任务提交后返回格式无效: " + render_rh_json(response));
  }

  // An id is text or a number; the service has sent both.
  auto usable = [](const ordered_json* v) {
    return v && ((v->is_string() && !v->get_ref<const std::string&>().empty()) || v->is_number());
  };
  const ordered_json* id = rh_member(task, "taskId");
  if (!usable(id)) id = rh_member(task, "task_id");
  // As a last resort the id is searched for anywhere in the whole answer.
  if (!usable(id)) id = find_first_value(response, {"taskId", "task_id"});
  if (!usable(id)) throw RunningHubError("任务提交后未返回 taskId: " + render_rh_json(response));
  std::string id_text = as_text(*id);
  // A numeric id becomes its JSON text, e.g. 123 gives "123", and overwrites taskId so callers
  // always see text.
  task["taskId"] = id_text;
  return task;
}

// ---- what we send -------------------------------------------------------------------

bool coerce_rh_boolean_param_value(const config::NodeParam& descriptor, const json* raw) {
  // A null sent by the page counts as not sent, so the descriptor default applies.
  const json* value = raw && !raw->is_null() ? raw : &descriptor.default_value;
  if (value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    auto t = core::to_lower_ascii(strip_spaces(value->get_ref<const std::string&>()));
    // Example: after trimming and ASCII lowercasing, "", "0", "no", "off" and "false" are false;
    // any other text, such as "n", is true.
    if (t.empty() || t == "0" || t == "no" || t == "off" || t == "false") return false;
    return true;
  }
  // Arrays and objects are true when they are non-empty.
  return !value->empty();
}

json coerce_rh_node_param_value(const config::NodeParam& descriptor, const json* raw) {
  // The rules are tried in order: booleans, then an allowed list, then min/max, then free text.
  if (descriptor.type == config::ParamType::Boolean) return coerce_rh_boolean_param_value(descriptor, raw);
  const json& value = raw && !raw->is_null() ? *raw : descriptor.default_value;
  const bool integer = descriptor.type == config::ParamType::Integer;

  if (descriptor.allowed.is_array()) {
    auto n = number_of(value);
    if (n) {
      for (const auto& allowed : descriptor.allowed) {
        // Values are compared as doubles, so the text "2" matches an allowed 2. The allowed
        // entry's own value is returned, which turns text input into a number.
        if (!allowed.is_number() || allowed.get<double>() != *n) continue;
        if (integer) return allowed.get<std::int64_t>();
        return allowed.get<double>();
      }
    }
    throw core::InvalidValueError("invalid workflow param value: " + display(value));
  }
  if (descriptor.min || descriptor.max) {
    auto n = number_of(value);
    // For integers a fractional value such as 2.5 is refused, while "3" is accepted. The range
    // check that follows includes both bounds.
    if (!n || (integer && std::trunc(*n) != *n))
      throw core::InvalidValueError("invalid workflow param value: " + display(value));
    if ((descriptor.min && *n < *descriptor.min) || (descriptor.max && *n > *descriptor.max))
      throw core::InvalidValueError("workflow param out of range: " + display(value));
    if (integer) return truncate_to_int64(*n);
    return *n;
  }
  // Free text; nothing, zero and false all mean "no text".
  std::string text;
  // Example: 0 gives "", 12 gives "12", true gives "true", false, null and {} give "".
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_boolean())
    text = value.get<bool>() ? "true" : "";
  else if (value.is_number())
    text = value.get<double>() == 0.0 ? "" : display(value);
  else if (!value.is_null() && !value.empty())
    text = display(value);
  if (descriptor.max_length > 0) text = core::utf8_truncate(text, descriptor.max_length);
  return text;
}

std::string normalize_rh_instance_type(std::string_view instance_type) {
  // The empty check comes before trimming, so "  " is refused while " PLUS " gives "plus".
  if (instance_type.empty()) return "default";
  auto t = core::to_lower_ascii(strip_spaces(instance_type));
  if (t != "plus" && t != "default")
    throw core::InvalidValueError("invalid RunningHub instance type: " + std::string(instance_type));
  return t;
}

ordered_json build_old_photo_restore_node_info_list(std::string_view file_name, const json& workflow_params) {
  constexpr std::string_view tool = "old_photo_restore";
  ordered_json list = ordered_json::array();
  // Entries follow a fixed order: image, clarity, HD flag, prompt only when non-empty, then
  // enhance.
  list.push_back(node_entry(config::rh_image_node_for(tool), "image", std::string(file_name)));

  const auto& clarity_d = descriptor_of(tool, "clarity_scale");
  json clarity = coerce_rh_node_param_value(clarity_d, option_of(workflow_params, clarity_d.option));
  list.push_back(node_entry(clarity_d.node_id, clarity_d.field_name, clarity));

  // The page never sends this one: the restoration runs its HD pass exactly
  // when the result is to be larger than the source.
  const auto& hd_d = descriptor_of(tool, "hd_enabled");
  // Example: clarity 1.5 sends true and 1 sends false.
  list.push_back(node_entry(hd_d.node_id, hd_d.field_name, clarity.get<double>() > 1.0));

  const auto& prompt_d = descriptor_of(tool, "extra_prompt");
  json prompt = coerce_rh_node_param_value(prompt_d, option_of(workflow_params, prompt_d.option));
  if (!prompt.get_ref<const std::string&>().empty())
    list.push_back(node_entry(prompt_d.node_id, prompt_d.field_name, prompt));

  const auto& enhance_d = descriptor_of(tool, "enhance_restore");
  list.push_back(node_entry(enhance_d.node_id, enhance_d.field_name,
                            coerce_rh_boolean_param_value(enhance_d, option_of(workflow_params, enhance_d.option))));
  return list;
}

ordered_json build_rh_node_info_list(std::string_view file_name, std::string_view workflow_key,
                                     const json& workflow_params) {
  // old_photo_restore has its own builder because of its derived HD entry.
  if (workflow_key == "old_photo_restore") return build_old_photo_restore_node_info_list(file_name, workflow_params);
  ordered_json list = ordered_json::array();
  list.push_back(node_entry(config::rh_image_node_for(workflow_key), "image", std::string(file_name)));
  auto it = config::RH_WORKFLOW_NODE_PARAM_MAP.find(workflow_key);
  // A tool with no options in the map sends only the image entry.
  if (it == config::RH_WORKFLOW_NODE_PARAM_MAP.end()) return list;
  for (const auto& d : it->second) {
    json value = coerce_rh_node_param_value(d, option_of(workflow_params, d.option));
    // An empty extra prompt is left out rather than sent as "".
    if (d.option == "extra_prompt" && value.is_string() && value.get_ref<const std::string&>().empty()) continue;
    list.push_back(node_entry(d.node_id, d.field_name, value));
  }
  return list;
}

std::optional<std::string> load_rh_workflow_payload(const std::filesystem::path& resource_dir,
                                                    std::string_view workflow_key) {
  if (workflow_key.empty()) return std::nullopt;
  auto it = config::RH_WORKFLOW_FILE_MAP.find(workflow_key);
  if (it == config::RH_WORKFLOW_FILE_MAP.end()) return std::nullopt;
  const auto path = resource_dir / it->second;

  std::ifstream in(path, std::ios::binary);
  // errno is read immediately after the failed open, before anything else can change it.
  if (!in)
    throw core::AppError(core::ErrorKind::Internal,
                         "无法读取 workflow 文件 " + path.string() + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw core::AppError(core::ErrorKind::Internal, "无法读取 workflow 文件 " + path.string());
  // Drops a leading UTF-8 byte-order mark, which the JSON parser would refuse.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

  ordered_json workflow;
  try {
    // The depth check throws inside the try so that it is reported in the same message as a parse
    // error.
    if (core::json_nested_deeper_than(text, RH_MAX_JSON_NESTING)) throw std::runtime_error("nested too deeply");
    workflow = ordered_json::parse(text);
  } catch (const std::exception& e) {
    throw core::AppError(core::ErrorKind::Internal, "workflow 文件不是有效的 JSON " + path.string() + ": " + e.what());
  }
  // An export of the editor describes the canvas, not the graph the service
  // runs; with no usable graph the service runs its stored one by id.
  if (const auto* nodes = rh_member(workflow, "nodes"); nodes && nodes->is_array()) {
    core::console_line("[RH] 跳过 UI workflow 文件，仅使用 workflowId 提交: " + path.string());
    return std::nullopt;
  }
  // The workflow is re-rendered compactly rather than sent as the file's original text.
  return render_rh_json(workflow);
}

}  // namespace lumidrel::cloud
