#include "cloud/rh_result_url.hpp"

#include <array>

#include "cloud/runninghub_extract.hpp"
#include "core/json_util.hpp"

namespace lumidrel::cloud {

namespace {

// Length of the white-space character at text[i] (ASCII and the Unicode
// spaces, as UTF-8), 0 when there is none.
std::size_t result_url_space_len(std::string_view t, std::size_t i) {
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

// Without white space at either end (the Unicode spaces included).
std::string_view trim_result_url_text(std::string_view t) {
  while (!t.empty()) {
    auto n = result_url_space_len(t, 0);
    if (n == 0) break;
    t.remove_prefix(n);
  }
  while (!t.empty()) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= t.size() && n == 0; ++len)
      if (result_url_space_len(t, t.size() - len) == len) n = len;
    if (n == 0) break;
    t.remove_suffix(n);
  }
  return t;
}

// Whether text[i] starts a character that may stand in an address found
// inside a longer text.
bool result_url_char_at(std::string_view t, std::size_t i) {
  char c = t[i];
  if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') return false;
  return result_url_space_len(t, i) == 0;
}

// Where the run of address characters starting at `from` ends.
std::size_t result_url_run_end(std::string_view t, std::size_t from) {
  std::size_t i = from;
  while (i < t.size() && result_url_char_at(t, i)) ++i;
  return i;
}

bool url_starts_with_nocase(std::string_view t, std::size_t at, std::string_view prefix) {
  if (t.size() - at < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    char c = t[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

// Length of the image extension (with its dot) at t[at], 0 when none.
std::size_t image_extension_at(std::string_view t, std::size_t at) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp"})
    if (url_starts_with_nocase(t, at, ext)) return ext.size();
  return 0;
}

std::size_t scheme_length_at(std::string_view t, std::size_t at) {
  if (url_starts_with_nocase(t, at, "http://")) return 7;
  if (url_starts_with_nocase(t, at, "https://")) return 8;
  return 0;
}

// scheme://host[:port] of the base address.
std::string_view rh_base_origin(std::string_view base) {
  auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return base;
  auto path_start = base.find_first_of("/?#", scheme_end + 3);
  return path_start == std::string_view::npos ? base : base.substr(0, path_start);
}

// The first address inside a longer text, as the pattern in the header
// describes it; nothing when there is none.
//
// The path form ends at the last image extension of its run of address
// characters (a greedy match backs off to it), so each run is scanned once,
// and the whole search stays linear however many "/" the text holds.
std::optional<std::string_view> find_embedded_url(std::string_view t) {
  std::size_t run_end = 0;                            // end of the run of address characters that i lies in
  std::size_t last_ext_dot = std::string_view::npos;  // in that run
  std::size_t last_ext_len = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i >= run_end) {
      if (!result_url_char_at(t, i)) continue;
      run_end = result_url_run_end(t, i);
      last_ext_dot = std::string_view::npos;
      for (std::size_t k = i; k < run_end; ++k) {
        if (t[k] != '.') continue;
        if (auto n = image_extension_at(t, k); n != 0) {
          last_ext_dot = k;
          last_ext_len = n;
        }
      }
    }
    if (auto n = scheme_length_at(t, i); n != 0 && run_end > i + n) return t.substr(i, run_end - i);
    if (t[i] != '/') continue;
    if (i + 1 < run_end && t[i + 1] == '/' && run_end > i + 2) return t.substr(i, run_end - i);
    // "/", at least one character, then the extension.
    if (last_ext_dot != std::string_view::npos && last_ext_dot >= i + 2) {
      std::size_t end = last_ext_dot + last_ext_len;
      if (end < run_end && t[end] == '?') end = run_end;
      return t.substr(i, end - i);
    }
  }
  return std::nullopt;
}

// A text that is already an address, or a match that names one, made
// absolute; nothing for any other shape.
std::optional<std::string> absolute_result_url(std::string_view text, std::string_view rh_base) {
  if (scheme_length_at(text, 0) != 0) return std::string(text);
  if (text.substr(0, 2) == "//") return "https:" + std::string(text);
  if (!text.empty() && text.front() == '/') return std::string(rh_base_origin(rh_base)) + std::string(text);
  return std::nullopt;
}

std::optional<std::string> walk_for_url(const ordered_json& value, std::string_view rh_base, std::size_t depth);

std::optional<std::string> walk_text_json(std::string_view text, std::string_view rh_base, std::size_t depth) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return std::nullopt;
  if (core::json_nested_deeper_than(text, RH_RESULT_URL_MAX_DEPTH - depth)) return std::nullopt;
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return walk_for_url(parsed, rh_base, depth + 1);
}

std::optional<std::string> walk_for_url(const ordered_json& value, std::string_view rh_base, std::size_t depth) {
  if (depth >= RH_RESULT_URL_MAX_DEPTH) return std::nullopt;
  if (value.is_string()) {
    if (auto url = normalize_rh_result_url(value, rh_base)) return url;
    return walk_text_json(trim_result_url_text(value.get_ref<const std::string&>()), rh_base, depth);
  }
  if (value.is_object()) {
    for (auto key : RH_RESULT_URL_KEYS)
      if (auto it = value.find(key); it != value.end())
        if (auto url = normalize_rh_result_url(*it, rh_base)) return url;
    for (const auto& member : value)
      if (auto url = walk_for_url(member, rh_base, depth + 1)) return url;
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto url = walk_for_url(element, rh_base, depth + 1)) return url;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_rh_result_url(const ordered_json& value, std::string_view rh_base) {
  if (!value.is_string()) return std::nullopt;
  const auto text = trim_result_url_text(value.get_ref<const std::string&>());
  if (auto url = absolute_result_url(text, rh_base)) return url;
  if (auto match = find_embedded_url(text)) return absolute_result_url(*match, rh_base);
  return std::nullopt;
}

std::optional<std::string> extract_rh_result_url(const ordered_json& results, const ordered_json& raw,
                                                 std::string_view rh_base) {
  if (auto url = walk_for_url(results, rh_base, 0)) return url;
  return walk_for_url(raw, rh_base, 0);
}

}  // namespace lumidrel::cloud
