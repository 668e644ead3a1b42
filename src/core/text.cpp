/*
 * Byte-level text helpers: trimming, case changes, splitting, HTML escaping, replacement and an
 * address check. The UTF-8 routines share one decoder, utf8_seq_len, which rejects overlong,
 * surrogate and out-of-range forms. is_valid_utf8, utf8_replace_invalid and utf8_truncate all
 * advance through the text by its result.
 */
#include "core/text.hpp"

#include <cctype>

namespace lumidrel::core {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  // Bytes are read as unsigned char so that tests against 0x80 and above work even where char is
  // signed.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned int cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose continuation bytes would run past the end counts as invalid, so no read goes
  // beyond s.size().
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, then 0x82, then
    // 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Reject overlong forms, surrogates and values beyond U+10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return rtrim(s);
}

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    // Empty fields are kept: "a,,b" gives three parts, and "" gives a single empty part. The last
    // part runs to the end of the text.
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq_len(s, i);
    if (n == 0) {
      // Each bad byte gets its own U+FFFD and the scan resumes at the next byte. E2 82 followed by
      // "A" therefore yields two replacements and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_truncate(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < max_chars) {
    auto n = utf8_seq_len(s, i);
    // An invalid byte counts as one character, so the loop always moves forward and never stalls
    // on broken input.
    i += n == 0 ? 1 : n;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Both quote characters are escaped, so the result can stand inside a single- or
        // double-quoted attribute value.
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
// Plain ASCII tests: <cctype> would follow the locale.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }
bool email_local_char(char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool email_domain_char(char c) { return ascii_alnum(c) || c == '.' || c == '-'; }
}  // namespace

bool is_valid_email(std::string_view text) {
  if (text.size() > MAX_EMAIL_LENGTH) return false;
  // Neither part may hold "@", so the address splits at its only one.
  const auto at = text.find('@');
  // at == 0 refuses an empty local part. A second "@" falls into the domain and fails
  // email_domain_char there.
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  for (char c : local)
    if (!email_local_char(c)) return false;
  for (char c : domain)
    if (!email_domain_char(c)) return false;
  // The top-level part is letters only, so it is what follows the last dot;
  // something must come before that dot.
  const auto dot = domain.rfind('.');
  // An empty domain or a domain without a dot gives npos. A domain that begins with its last dot,
  // as in "a@.com", is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2) return false;
  for (char c : top)
    if (!ascii_letter(c)) return false;
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // Each byte outside 0x80..0xBF counts once, so "é" (C3 A9) counts as 1. Stray lead bytes in
  // invalid text are counted too.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // The search resumes after the inserted text. Replacing "a" with "aa" in "aa" therefore gives
  // "aaaa" and terminates.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace lumidrel::core
