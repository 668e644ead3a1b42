/*
 * Checks an edge grant answer and rebuilds it from checked members only, so unknown members never
 * pass through. The gateway URL and the three paths go through edge_gateway_url and
 * edge_gateway_path. Identifiers and texts are bounded in characters and free of control
 * characters, and poll_after_ms is normalised into its range. parse_grant_expiry reads a strict
 * date-time into a system clock point via days_from_civil, and edge_grant_kept_until uses it to
 * decide how long a grant is kept.
 */
#include "admin_client/edge_grant.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "admin_client/answer_text.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace lumidrel::admin_client {

using detail::has_control;
using detail::id_text;
using detail::trimmed_member;
using nlohmann::json;

namespace {

// 2200-01-01T00:00:00Z: grant expiries are clamped below it, inside the
// range of the system clock's nanoseconds.
constexpr std::int64_t LATEST_EXPIRY = 7258118400;

// Characters, not bytes: the limits count what a person would count.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts days from 1970-01-01 with years starting in March, so the leap day ends each year and
  // 400-year eras span 146097 days. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::string> edge_gateway_url(std::string_view value) {
  value = core::trim(value);
  // The value is trimmed first, and its length is measured by utf8_length.
  if (value.empty() || core::utf8_length(value) > EDGE_GRANT_MAX_PATH_LENGTH) return std::nullopt;
  // Refused on the text itself too, whatever a parser would make of them.
  if (has_control(value) || value.find_first_of(" \\@?#") != std::string_view::npos) return std::nullopt;
  auto url = net::parse_http_url(value);
  if (!url || url->has_user || url->has_query || url->has_fragment) return std::nullopt;
  if (url->scheme == "http" && url->host != "::1" && url->host != "127.0.0.1" && url->host != "localhost")
    return std::nullopt;
  auto out = std::string(core::strip_trailing_slashes(value));
  if (!net::parse_http_url(out)) return std::nullopt;
  return out;
}

std::optional<std::string> edge_gateway_path(std::string_view value,
                                             std::initializer_list<std::string_view> required_placeholders) {
  // Unlike the URL, a path is not trimmed, so " /submit" is refused. A leading "//" is refused
  // too, and so is a path missing a required placeholder.
  if (value.empty() || core::utf8_length(value) > EDGE_GRANT_MAX_PATH_LENGTH) return std::nullopt;
  if (value.front() != '/' || value.rfind("//", 0) == 0) return std::nullopt;
  if (value.find('\\') != std::string_view::npos || value.find("://") != std::string_view::npos || has_control(value))
    return std::nullopt;
  for (auto placeholder : required_placeholders)
    if (value.find(placeholder) == std::string_view::npos) return std::nullopt;
  return std::string(value);
}

std::optional<json> safe_edge_grant_payload(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // Trimmed text of 1 to max characters without control characters.
  auto bounded = [](const std::optional<std::string>& text, std::size_t max) -> std::optional<std::string> {
    if (!text || text->empty() || core::utf8_length(*text) > max || has_control(*text)) return std::nullopt;
    return text;
  };
  auto plain = [&answer](const char* key) -> std::optional<std::string> {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return std::string(core::trim(it->get_ref<const std::string&>()));
  };
  // The raw text is untrimmed, or empty when the member is missing or not text; the URL and path
  // checks then refuse an empty one.
  auto raw = [&answer](const char* key) -> std::string_view {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                 : std::string_view();
  };

  // grant_id may be text or a whole number. All seven members must pass, or the whole answer is
  // refused.
  auto grant_id = bounded(id_text(answer, "grant_id"), EDGE_GRANT_MAX_ID_LENGTH);
  auto token = bounded(plain("access_token"), EDGE_GRANT_MAX_TOKEN_LENGTH);
  auto gateway = edge_gateway_url(raw("gateway_url"));
  auto submit_path = edge_gateway_path(raw("submit_path"));
  auto status_path = edge_gateway_path(raw("status_path"), {"{job_id}"});
  auto result_path = edge_gateway_path(raw("result_path"), {"{job_id}", "{index}"});
  auto expires_at = bounded(plain("expires_at"), EDGE_GRANT_MAX_EXPIRY_LENGTH);
  if (!grant_id || !token || !gateway || !submit_path || !status_path || !result_path || !expires_at)
    return std::nullopt;

  // An absent or null value keeps the default. An unsigned value above the maximum becomes the
  // maximum before get<int64_t> could overflow. A float must be finite and is truncated, so 1500.9
  // gives 1500. A string may have one sign and 1 to 12 digits, so "  +2500 " gives 2500. Anything
  // else, such as true, refuses the answer.
  std::int64_t poll = EDGE_POLL_AFTER_MS_DEFAULT;
  if (auto it = answer.find("poll_after_ms"); it != answer.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      poll = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(EDGE_POLL_AFTER_MS_MAX)
                 ? EDGE_POLL_AFTER_MS_MAX
                 : it->get<std::int64_t>();
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      poll = static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e9, 1e9));
    } else if (it->is_string()) {
      auto text = core::trim(it->get_ref<const std::string&>());
      std::string_view digits = text;
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      if (digits.empty() || digits.size() > 12 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      poll = std::stoll(std::string(text));
    } else {
      return std::nullopt;
    }
  }
  // Every source, the default included, ends clamped into the MIN..MAX range.
  poll = std::clamp(poll, EDGE_POLL_AFTER_MS_MIN, EDGE_POLL_AFTER_MS_MAX);

  json out = {
      {"success", true},
      {"grant_id", *grant_id},
      {"access_token", *token},
      {"gateway_url", *gateway},
      {"submit_path", *submit_path},
      {"status_path", *status_path},
      {"result_path", *result_path},
      {"expires_at", *expires_at},
      {"poll_after_ms", poll},
      {"result_delivery",
       core::to_lower_ascii(trimmed_member(answer, "result_delivery")) == "worker-r2" ? "worker-r2" : "legacy"}};

  std::optional<std::string> edge_job_id;
  // edge_job_id wins over job_id, and the first non-empty one is used. One that is too long or has
  // control characters refuses the whole answer instead of being dropped.
  for (const char* key : {"edge_job_id", "job_id"}) {
    auto id = id_text(answer, key);
    if (id && !id->empty()) {
      edge_job_id = id;
      break;
    }
  }
  if (edge_job_id) {
    if (!bounded(edge_job_id, EDGE_GRANT_MAX_ID_LENGTH)) return std::nullopt;
    out["edge_job_id"] = *edge_job_id;
  }
  auto status = trimmed_member(answer, "edge_status");
  if (status.empty()) status = trimmed_member(answer, "status");
  // edge_status falls back to status; after lowercasing, it is kept only if it is one of the six
  // known words.
  status = core::to_lower_ascii(status);
  static const std::array<std::string_view, 6> known = {"failed",    "queued",    "success",
                                                        "completed", "succeeded", "processing"};
  if (std::find(known.begin(), known.end(), status) != known.end()) out["edge_status"] = status;
  return out;
}

// Accepts YYYY-MM-DD, optionally followed by T, t or space and HH:MM. Seconds are optional, with a
// fraction after '.' or ','; digits past nine are ignored and shorter fractions are scaled to
// nanoseconds. An optional Z or ±HH[:MM] follows, and a time without an offset is read as UTC.
std::optional<std::chrono::system_clock::time_point> parse_grant_expiry(std::string_view text) {
  text = core::trim(text);
  std::size_t i = 0;
  auto number = [&](std::size_t n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto literal = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0, offset = 0;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day)) return std::nullopt;
  if (i < text.size() && (text[i] == 'T' || text[i] == 't' || text[i] == ' ')) {
    ++i;
    if (!number(2, hour) || !literal(':') || !number(2, minute)) return std::nullopt;
    if (literal(':')) {
      if (!number(2, second)) return std::nullopt;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        std::size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
          if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
        if (digits == 0) return std::nullopt;
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
      }
    }
    if (i < text.size()) {
      if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
      } else if (text[i] == '+' || text[i] == '-') {
        int sign = text[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        if (!number(2, oh)) return std::nullopt;
        literal(':');
        // Minutes are read only if text remains, so "+05" and "+05:" both mean five hours, while
        // "+0530" and "+05:30" both give 19800 seconds.
        if (i < text.size() && !number(2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
  }
  if (i != text.size()) return std::nullopt;
  static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A second of 60 is allowed, and February gets 29 days in Gregorian leap years.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  // Times before 1970 become 0; the nanoseconds are added after the clamp.
  secs = std::clamp<std::int64_t>(secs, 0, LATEST_EXPIRY);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::chrono::system_clock::time_point edge_grant_kept_until(std::string_view expires_at,
                                                            std::chrono::system_clock::time_point now) {
  // An unparseable expiry keeps the grant for the default retention from now, and a parsed one
  // keeps it until expiry plus grace. Both are capped at now plus the maximum retention, and a
  // past expiry is not moved up to now.
  auto kept_until = now + EDGE_GRANT_DEFAULT_RETENTION;
  if (auto expiry = parse_grant_expiry(expires_at)) kept_until = *expiry + EDGE_GRANT_EXPIRY_GRACE;
  return std::min(kept_until, now + EDGE_GRANT_MAX_RETENTION);
}

}  // namespace lumidrel::admin_client
