/*
 * Validates and orders version texts without converting their numbers to integers.
 * is_valid_version checks the grammar. parse_valid splits a text it assumes is valid into three
 * core parts, with a missing patch number becoming "0", plus the prerelease identifiers.
 * compare_versions applies precedence on those string views. Because parse_valid does no checking,
 * is_newer_version runs require_valid_version on both texts before comparing.
 */
#include "client_update/version.hpp"

#include <algorithm>
#include <vector>

#include "client_update/manifest.hpp"

namespace lumidrel::client_update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
// A decimal number without leading zeros (0 itself allowed).
bool is_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty pieces are kept: "1..2" gives {"1","","2"}, "1." gives {"1",""} and "" gives {""}, which
// the validators then reject.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

struct Parsed {
  std::string_view core[3];
  std::vector<std::string_view> prerelease;
};

// Numbers of any length compare by length, then digit by digit, so a
// 200-digit component cannot overflow anything.
int compare_numbers(std::string_view a, std::string_view b) {
  // Valid numbers have no leading zeros, so the longer one is larger: "10" against "9" gives 1
  // without any comparison of digits.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Parsed parse_valid(std::string_view v) {
  Parsed p;
  // Build metadata after '+' is dropped first, then the first '-' separates core from prerelease.
  // For example, "2.6-rc.1+b" gives the core {2, 6, 0} and the prerelease {"rc","1"}.
  v = v.substr(0, v.find('+'));
  auto dash = v.find('-');
  auto core = v.substr(0, dash);
  auto parts = split_dots(core);
  for (std::size_t i = 0; i < 3; ++i) p.core[i] = i < parts.size() ? parts[i] : std::string_view("0");
  if (dash != std::string_view::npos) p.prerelease = split_dots(v.substr(dash + 1));
  return p;
}

}  // namespace

bool is_valid_version(std::string_view text) {
  // The length check comes first and bounds all the work that follows.
  if (text.empty() || text.size() > MAX_VERSION_LENGTH) return false;
  auto plus = text.find('+');
  auto before_build = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
  }
  // Only the first '-' splits; later hyphens belong to the prerelease identifiers, which allow
  // '-'.
  auto dash = before_build.find('-');
  auto core = before_build.substr(0, dash);
  auto parts = split_dots(core);
  if (parts.size() < 2 || parts.size() > 3) return false;
  for (auto part : parts)
    if (!is_number(part)) return false;
  if (dash != std::string_view::npos) {
    for (auto id : split_dots(before_build.substr(dash + 1))) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
      // Build identifiers may keep leading zeros, but numeric prerelease identifiers may not:
      // "1.0-rc.01" fails, while "1.0-rc.0a" passes.
      if (all_digits(id) && !is_number(id)) return false;
    }
  }
  return true;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_valid(a);
  auto pb = parse_valid(b);
  for (int i = 0; i < 3; ++i)
    if (int c = compare_numbers(pa.core[i], pb.core[i])) return c;
  // A version without a prerelease ranks above one with a prerelease: 1.0.0 is above 1.0.0-rc.
  if (pa.prerelease.empty() || pb.prerelease.empty()) {
    if (pa.prerelease.empty() && pb.prerelease.empty()) return 0;
    return pa.prerelease.empty() ? 1 : -1;
  }
  std::size_t n = std::min(pa.prerelease.size(), pb.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = pa.prerelease[i];
    auto y = pb.prerelease[i];
    if (x == y) continue;
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) return compare_numbers(x, y);
    // Numeric identifiers rank below alphanumeric ones, and two alphanumeric ones compare byte by
    // byte in ASCII order.
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // When all shared identifiers are equal, the longer list ranks higher: "rc" is below "rc.1".
  if (pa.prerelease.size() == pb.prerelease.size()) return 0;
  return pa.prerelease.size() < pb.prerelease.size() ? -1 : 1;
}

void require_valid_version(std::string_view text, std::string_view field) {
  // Length is tested first, so an overlong text gets its own message.
  if (text.size() > MAX_VERSION_LENGTH)
    throw ManifestValidationError(std::string(field) + " exceeds the maximum semantic version length");
  if (!is_valid_version(text)) throw ManifestValidationError(std::string(field) + " must be a valid semantic version");
}

bool is_newer_version(std::string_view current, std::string_view remote) {
  require_valid_version(remote, "remote version");
  // The blank version is tested only after remote has passed validation. "0.00" would itself fail
  // validation ("00" has a leading zero), which is why it returns early here.
  if (current == BLANK_VERSION) return true;
  require_valid_version(current, "current version");
  return compare_versions(current, remote) < 0;
}

}  // namespace lumidrel::client_update
