#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace lumidrel::core
