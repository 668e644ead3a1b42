#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace lumidrel::core {

// API replies: compact, keys sorted, non-ASCII escaped as \u sequences.
std::string dump_api(const nlohmann::json& j);
// Data files: compact UTF-8 with non-ASCII kept as it is.
std::string dump_data(const nlohmann::json& j, int indent = 2);

// The member's text: "" when obj is no object, has no such member, or the
// member is no string (a number is not turned into text).
std::string text_member(const nlohmann::json& obj, const char* key);

}  // namespace lumidrel::core
