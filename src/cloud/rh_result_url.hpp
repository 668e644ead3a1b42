#pragma once
// Finding the address of a task's result in RunningHub's answers. The service
// has moved the address around between versions and endpoints: under one of
// several keys, as a relative path, without a scheme, inside a longer text,
// or inside JSON that was sent as text. The search tolerates all of these.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::cloud {

// Keys that name an address, in the order they are looked at in an object.
inline constexpr std::string_view RH_RESULT_URL_KEYS[] = {"url",          "fileUrl",   "file_url",  "downloadUrl",
                                                          "download_url", "resultUrl", "result_url"};

// How deep the search goes into nested arrays, objects and JSON texts. The
// answers need a handful of levels; the bound keeps a hostile answer from
// exhausting the stack or re-parsing the same text level after level.
inline constexpr std::size_t RH_RESULT_URL_MAX_DEPTH = 32;

// One value as an absolute address, or nothing. Only texts count, trimmed:
// "http://…" and "https://…" are taken as they are, "//host/…" gets "https:",
// "/path" is resolved against `rh_base` (the path replaces the base's path).
// Any other text is searched (ignoring case) for its first
//   "http://" or "https://" followed by characters other than white space,
//   quotes, "<", ">" and "\"; or "//" followed by such characters; or "/"
//   followed by such characters ending in ".png", ".jpg", ".jpeg" or ".webp",
//   with an optional "?" and query,
// and that match is made absolute the same way. Linear in the text's length.
std::optional<std::string> normalize_rh_result_url(const nlohmann::ordered_json& value, std::string_view rh_base);

// The first address in `results`, then in `raw`. A value that normalises is
// the address; a text starting with "{" or "[" is parsed and searched; an
// object's address keys come first (in RH_RESULT_URL_KEYS order), then every
// member's value in order; an array's elements in order.
std::optional<std::string> extract_rh_result_url(const nlohmann::ordered_json& results,
                                                 const nlohmann::ordered_json& raw, std::string_view rh_base);

}  // namespace lumidrel::cloud
