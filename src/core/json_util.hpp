#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lumidrel::core {

// API replies: compact, keys sorted, non-ASCII escaped as \u sequences.
std::string dump_api(const nlohmann::json& j);
// Data files: compact UTF-8 with non-ASCII kept as it is.
std::string dump_data(const nlohmann::json& j, int indent = 2);
// A number as JSON, whole values as integers: a factor of 4 or a count of
// coins shows as 4, not 4.0.
nlohmann::json whole_or_fraction(double value);

// The member `key` of an object when it is text; "" for anything else (a
// missing member, another type, or a value that is no object at all).
std::string text_member(const nlohmann::json& obj, const char* key);
// The member `key` as text, for values a page may send as text or as a
// number: text as it is, a missing member or null as "", any other value as
// its JSON form (5 -> "5", true -> "true").
std::string member_as_text(const nlohmann::json& obj, const char* key);
// Truthiness as the values of pages and services carry it: false, 0, "", []
// and {} and null are false; everything else is true ("no" too: a request
// field read as a yes/no word goes through the frame's parse_bool instead).
bool truthy(const nlohmann::json& v);

// Whether JSON text nests arrays and objects deeper than `limit`: a bounded
// scan to run before the parser, because copying, printing or searching a
// parsed value recurses once per level and a long run of "[" would exhaust a
// thread's stack. Brackets inside strings do not count; text that is no JSON
// is left for the parser to refuse.
bool json_nested_deeper_than(std::string_view text, std::size_t limit);

}  // namespace lumidrel::core
