#pragma once
// Small text helpers shared by every unit.
#include <string>
#include <string_view>
#include <vector>

namespace lumidrel::core {

// Trims ASCII and Unicode-free whitespace (space, \t, \n, \r, \f, \v).
std::string_view trim(std::string_view s);
std::string_view rtrim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool is_valid_utf8(std::string_view s);
// Decodes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_replace_invalid(std::string_view s);
// Cuts to at most max_chars code points without splitting a character.
std::string utf8_truncate(std::string_view s, std::size_t max_chars);
std::string html_escape(std::string_view s);

}  // namespace lumidrel::core
