/*
 * Implements a handler's view of a request. It reads the body once under a byte limit and caches
 * it, parses that body as JSON strictly or leniently, and streams multipart forms under the
 * route's limit. It also provides the tolerant readers for boolean and numeric fields. body()
 * fills body_, and json_object and json_lenient read through it. Once body_ is filled,
 * read_multipart refuses and discard_body does nothing.
 */
#include "api/frame/request_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

RequestContext::RequestContext(const Request& request, Response& response, Session& s, PathParams params,
                               std::size_t max_body_bytes)
    : req(request), res(response), session(s), params_(std::move(params)), max_body_bytes_(max_body_bytes) {}

const std::string& RequestContext::param(const std::string& name) const {
  // A static empty string keeps the returned reference valid after the call.
  static const std::string none;
  auto it = params_.find(name);
  return it == params_.end() ? none : it->second;
}

const std::string& RequestContext::body(std::size_t max_bytes, const std::string& too_large_message) {
  // Limits apply only to the first read; a later call with a smaller max_bytes still gets the
  // cached text.
  if (body_) return *body_;
  // Example: max_bytes 4096 under the default 1 MiB limit allows 4096 bytes.
  const std::size_t limit = std::min(max_bytes, max_body_bytes_);
  std::string data;
  if (req.stream) {
    bool too_large = false;
    req.stream->read([&](const char* d, std::size_t n) {
      // The check comes before appending, so data never exceeds the limit. Returning false stops
      // the stream with the rest unread.
      if (data.size() + n > limit) {
        too_large = true;
        return false;
      }
      data.append(d, n);
      return true;
    });
    if (too_large) throw AppError(ErrorKind::TooLarge, too_large_message);
  } else {
    if (req.body.size() > limit) throw AppError(ErrorKind::TooLarge, too_large_message);
    data = req.body;
  }
  // Only a body read within the limit is cached. After TooLarge, body_ stays empty.
  body_ = std::move(data);
  return *body_;
}

bool RequestContext::body_is_json() const {
  auto type = media_type(req.header("Content-Type"));
  // "application/problem+json" passes. "application/+json" is exactly 17 characters and fails,
  // since at least one character must sit between the prefix and "+json".
  return type == "application/json" ||
         (type.rfind("application/", 0) == 0 && type.size() > 17 && type.compare(type.size() - 5, 5, "+json") == 0);
}

std::string media_type(const std::string& content_type) {
  // With no ';', find gives npos and substr keeps the whole value. Example: " Application/JSON;
  // charset=utf-8" becomes "application/json".
  auto type = content_type.substr(0, content_type.find(';'));
  return core::to_lower_ascii(core::trim(type));
}

json RequestContext::json_object() {
  // The type is checked before reading, so a body not sent as JSON is left unread.
  if (!body_is_json()) throw AppError(ErrorKind::InvalidValue, "请求数据无效");
  const auto& text = body();
  if (core::trim(text).empty()) throw AppError(ErrorKind::InvalidValue, "请求数据无效");
  // Depth is checked on the raw text so the recursive parser never meets deep nesting.
  if (core::json_nested_deeper_than(text, MAX_JSON_NESTING))
    throw AppError(ErrorKind::InvalidValue, "请求数据不是有效的 JSON");
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception&) {
    throw AppError(ErrorKind::InvalidValue, "请求数据不是有效的 JSON");
  }
  // Valid JSON that is not an object, such as an array, a number or null, is refused like an empty
  // body.
  if (!j.is_object()) throw AppError(ErrorKind::InvalidValue, "请求数据无效");
  return j;
}

std::optional<json> RequestContext::json_lenient(std::size_t max_bytes) {
  if (!body_is_json()) return std::nullopt;
  // body() can still throw TooLarge here. Only bad JSON becomes nullopt.
  const auto& text = body(max_bytes);
  if (core::json_nested_deeper_than(text, MAX_JSON_NESTING)) return std::nullopt;
  // With exceptions off, bad or empty text yields a discarded value. Arrays and scalars are
  // returned as parsed.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool RequestContext::read_multipart(const PartSink& part, const ChunkSink& data) {
  // A body already in memory was never meant as a streamed form.
  if (!req.stream || body_) return false;
  // A chunked form has no declared length: its parts are counted as they come.
  std::size_t received = 0;
  bool too_large = false;
  bool whole = req.stream->read_multipart(part, [&](const char* d, std::size_t n) {
    received += n;
    // The count runs across the data of all parts against the route's limit only. Example: with a
    // 1 MiB limit, two 600 KiB parts stop during the second.
    if (received > max_body_bytes_) {
      too_large = true;
      return false;
    }
    // The caller's sink may stop the form by returning false; that ends in a false result rather
    // than a throw.
    return data(d, n);
  });
  if (too_large) throw AppError(ErrorKind::TooLarge, "请求数据过大");
  return whole;
}

void RequestContext::discard_body() {
  // The sink accepts every chunk with no size limit.
  if (req.stream && !body_) req.stream->read([](const char*, std::size_t) { return true; });
}

bool parse_bool(const json* value, bool default_value) {
  if (!value || value->is_null()) return default_value;
  if (value->is_string()) {
    const auto t = core::to_lower_ascii(core::trim(value->get_ref<const std::string&>()));
    // Example: " OFF " becomes "off", which is false; "maybe" is true.
    return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false");
  }
  return core::truthy(*value);
}

namespace {
// Beyond this a double no longer fits an int64 on both sides.
constexpr double WHOLE_LIMIT = 9.2e18;

// Trimmed, and without one leading "+" (from_chars takes "-" only).
std::string_view numeric_text(std::string_view text) {
  text = core::trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "++5" and "+-5" become empty and are refused. A leading "-" is left for from_chars.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  }
  return text;
}
}  // namespace

bool query_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = core::to_lower_ascii(core::trim(*value));
  // Unlike parse_bool, unrecognised text here is false.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<double> parse_number(std::string_view text) {
  text = numeric_text(text);
  // This rejects space after a '+': "+ 3" leaves " 3", whose trimmed size differs.
  if (text.empty() || core::trim(text).size() != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "0x10" stops after "0", so the end does not match; "inf" parses but is not finite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> number_value(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
  }
  if (v.is_string()) return parse_number(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> whole_number(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // An unsigned value above INT64_MAX has no int64 form.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Example: 9.3e18 is refused, and -4.7 becomes -4.
    if (!std::isfinite(d) || std::fabs(d) > WHOLE_LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string_view text = numeric_text(v.get_ref<const std::string&>());
  if (text.empty() || core::trim(text).size() != text.size()) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "4.0" stops at '.', so the end does not match. Text beyond int64 gives result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> whole_part(const json& v) {
  if (auto n = whole_number(v)) return n;
  const auto d = number_value(v);
  if (!d || std::fabs(*d) > WHOLE_LIMIT) return std::nullopt;
  // Example: "-4.7" fails whole_number, reads as -4.7 and gives -4. Booleans fail both readers.
  return static_cast<std::int64_t>(std::trunc(*d));
}

bool parse_bool(const json& obj, const std::string& key, bool default_value) {
  // A non-object falls back to the default; otherwise a missing key becomes a null pointer for the
  // pointer overload.
  if (!obj.is_object()) return default_value;
  auto it = obj.find(key);
  return parse_bool(it == obj.end() ? nullptr : &*it, default_value);
}

}  // namespace lumidrel::api
