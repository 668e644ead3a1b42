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
std::string to_upper_ascii(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool is_valid_utf8(std::string_view s);
// Decodes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_replace_invalid(std::string_view s);
// Cuts to at most max_chars code points without splitting a character.
std::string utf8_truncate(std::string_view s, std::size_t max_chars);
std::string html_escape(std::string_view s);
// Length in characters as a user counts them: UTF-8 code points (lead bytes).
std::size_t utf8_length(std::string_view s);
// Every occurrence of `from` (not empty) replaced by `to`, left to right; a
// replacement is never searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// An address or path without its trailing slashes ("http://h//" -> "http://h").
std::string_view strip_trailing_slashes(std::string_view s);

// Longest e-mail address taken (the limit of an address in a mail path).
inline constexpr std::size_t MAX_EMAIL_LENGTH = 254;
// The whole text is one address of the form local@domain.tld: the local part
// of letters, digits and "._%+-", the domain of letters, digits, "." and "-"
// ending in "." and two or more letters. Runs in one pass over at most
// MAX_EMAIL_LENGTH bytes, whatever the input's length.
bool is_valid_email(std::string_view text);

}  // namespace lumidrel::core
