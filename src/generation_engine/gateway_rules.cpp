// The gateway's pure rules: pixel sizes, strict base64, the checks of
// operator-configured paths and names, and which addresses count as inner.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "generation_engine/provider_gateway.hpp"

namespace lumidrel::generation_engine {

namespace {

// Every rejected relay image payload surfaces under the one PROVIDER_BAD_RESPONSE code, whatever
// the cause.
[[noreturn]] void bad_response(const std::string& message) {
  throw ProviderGatewayError("PROVIDER_BAD_RESPONSE", message);
}

// These are ASCII-only tests, so the bytes of a UTF-8 sequence never match and non-ASCII text
// fails each name check below.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// A whole number of at most `max_digits` digits, or nullopt.
std::optional<std::int64_t> parse_small_number(std::string_view text, std::size_t max_digits) {
  // No sign, space or separator is accepted, but leading zeros are ("007" gives 7). The digit cap
  // keeps the loop far from int64 overflow: nine digits stay below 10^9.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Rounds down to a multiple of 16, never below 16: 1365.3 gives 1360, and 10 gives 16.
std::int64_t align_down_16(double value) {
  auto v = static_cast<std::int64_t>(std::floor(value / 16.0)) * 16;
  return std::max<std::int64_t>(16, v);
}

// Expects upper-case tier text; pixel_size_for raises the k before calling, and any other text
// maps to -1.
std::int64_t tier_index(std::string_view upper_tier) {
  if (upper_tier == "1K") return 0;
  if (upper_tier == "2K") return 1;
  if (upper_tier == "4K") return 2;
  return -1;
}

// Reads the four address bytes in network order, as inet_pton writes them.
bool internal_v4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;                // this network, private, loopback
  if (a[0] == 169 && a[1] == 254) return true;                            // link-local
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;                    // private
  if (a[0] == 192 && a[1] == 168) return true;                            // private
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;                    // shared address space
  if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return true;  // protocol assignments, documentation
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return true;             // benchmarking
  if (a[0] >= 224) return true;                                           // multicast, reserved, broadcast
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sizes

imaging::PixelSize ratio_size(std::string_view ratio, std::string_view resolution, std::int64_t max_edge) {
  // The resolution is matched after trimming and lower-casing; an unknown tier throws before the
  // ratio is looked at.
  std::string tier = core::to_lower_ascii(core::trim(resolution));
  std::int64_t column = tier == "1k" ? 0 : tier == "2k" ? 1 : tier == "4k" ? 2 : -1;
  if (column < 0) throw ProviderGatewayError("INVALID_RESOLUTION", "清晰度无效");
  imaging::PixelSize size;
  bool found = false;
  // A ratio listed in RESOLUTION_SIZES takes the size for the tier's column; if that table text
  // does not parse, size keeps its default value.
  for (const auto& row : imaging::RESOLUTION_SIZES) {
    if (row.ratio == ratio) {
      size = imaging::parse_size_text(row.sizes[static_cast<std::size_t>(column)]).value_or(size);
      found = true;
      break;
    }
  }
  // Unlisted ratios are computed. The longer side gets the tier's edge, and the other side is
  // scaled to match, rounded half-to-even to a multiple of 8 and at least 8. Example: "3:2" at 2k
  // gives width 2048 and height 8 × round(170.67) = 1368.
  if (!found) {
    auto colon = ratio.find(':');
    auto w = colon == std::string_view::npos ? std::nullopt : parse_small_number(ratio.substr(0, colon), 9);
    auto h = colon == std::string_view::npos ? std::nullopt : parse_small_number(ratio.substr(colon + 1), 9);
    if (!w || !h || *w < 1 || *h < 1) throw ProviderGatewayError("INVALID_RATIO", "图片比例无效");
    static constexpr std::array<std::int64_t, 3> edges = {1024, 2048, 3840};
    std::int64_t edge = edges[static_cast<std::size_t>(column)];
    auto other = [&](double a, double b) {
      return std::max<std::int64_t>(8, 8 * core::round_half_even(static_cast<double>(edge) * a / b / 8.0));
    };
    size = *w >= *h ? imaging::PixelSize{edge, other(static_cast<double>(*h), static_cast<double>(*w))}
                    : imaging::PixelSize{other(static_cast<double>(*w), static_cast<double>(*h)), edge};
  }
  std::int64_t long_edge = std::max(size.width, size.height);
  // A positive max_edge shrinks both sides by one factor, again to multiples of 8. Example:
  // 2048×1368 with max_edge 1024 scales by 0.5 to 1024 × 688, since round_half_even(85.5) is 86. A
  // zero or negative max_edge leaves the size unchanged.
  if (max_edge > 0 && long_edge > max_edge) {
    double scale = static_cast<double>(max_edge) / static_cast<double>(long_edge);
    auto to8 = [&](std::int64_t v) {
      return std::max<std::int64_t>(8, 8 * core::round_half_even(static_cast<double>(v) * scale / 8.0));
    };
    size = {to8(size.width), to8(size.height)};
  }
  return size;
}

imaging::PixelSize pixel_size_for(std::string_view ratio, std::string_view resolution) {
  auto unusable = [&] {
    return ProviderGatewayError("INVALID_ADAPTER_CONFIG", "比例 '" + std::string(ratio) + "' 无法换算成像素值");
  };
  std::string_view text = core::trim(ratio);
  std::size_t sep = std::string_view::npos, sep_len = 0;
  // The two numbers are split at the first ':', 'x' or UTF-8 '×'. Each is trimmed and limited to
  // three digits; a missing separator or a bad number throws.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':' || text[i] == 'x') {
      sep = i;
      sep_len = 1;
      break;
    }
    if (text.compare(i, 2, "\xC3\x97") == 0) {  // ×
      sep = i;
      sep_len = 2;
      break;
    }
  }
  if (sep == std::string_view::npos) throw unusable();
  auto a = parse_small_number(core::trim(text.substr(0, sep)), 3);
  auto b = parse_small_number(core::trim(text.substr(sep + sep_len)), 3);
  if (!a || !b) throw unusable();
  // parse_small_number accepts zero, so zero components get their own check and message.
  if (*a == 0 || *b == 0) throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", "比例分量必须大于 0");

  std::string tier(core::trim(resolution));
  // Only a lower-case k is raised, so "2k" and "2K" both reach tier_index as "2K"; any other text
  // gives column -1.
  std::transform(tier.begin(), tier.end(), tier.begin(), [](char c) { return c == 'k' ? 'K' : c; });
  std::int64_t column = tier_index(tier);
  std::string label = std::to_string(*a) + ":" + std::to_string(*b);
  // With a known tier, the OFFICIAL_PIXEL_SIZES row for the normalized label (" 16 x 9 " becomes
  // "16:9") wins when its entry for that tier has a positive width.
  if (column >= 0) {
    for (const auto& row : imaging::OFFICIAL_PIXEL_SIZES) {
      if (row.ratio != label) continue;
      imaging::PixelSize s = column == 0 ? row.k1 : column == 1 ? row.k2 : row.k4;
      if (s.width > 0) return s;
    }
  }
  // Otherwise the tier picks a target pixel area, and an unknown tier uses the first. The edges
  // are solved from it: 16:9 at the first target gives short = sqrt(1048576 / 1.778) = 768 and
  // long = 1365.3, before alignment.
  static constexpr std::array<double, 3> targets = {1048576.0, 4194304.0, 8294400.0};
  double target = targets[static_cast<std::size_t>(column < 0 ? 0 : column)];
  double aspect = static_cast<double>(std::max(*a, *b)) / static_cast<double>(std::min(*a, *b));
  double short_edge = std::sqrt(target / aspect), long_edge = short_edge * aspect;
  // Capping the long edge keeps the aspect ratio, because the short edge is recomputed from the
  // capped value.
  if (long_edge > imaging::PROVIDER_MAX_EDGE) {
    long_edge = static_cast<double>(imaging::PROVIDER_MAX_EDGE);
    short_edge = long_edge / aspect;
  }
  std::int64_t l = imaging::grid_align(long_edge), s = imaging::grid_align(short_edge);
  // If grid alignment overshoots PROVIDER_MAX_PIXELS, both edges are rounded down to multiples of
  // 16 instead. If they are still too large, they are scaled by the square root of the excess and
  // rounded down again.
  if (l * s > imaging::PROVIDER_MAX_PIXELS) {
    l = align_down_16(long_edge);
    s = align_down_16(short_edge);
    if (l * s > imaging::PROVIDER_MAX_PIXELS) {
      double f = std::sqrt(static_cast<double>(imaging::PROVIDER_MAX_PIXELS) / static_cast<double>(l * s));
      l = align_down_16(static_cast<double>(l) * f);
      s = align_down_16(static_cast<double>(s) * f);
    }
  }
  // A result under PROVIDER_MIN_PIXELS is scaled up the same way; afterwards only the long edge is
  // capped at PROVIDER_MAX_EDGE.
  if (l * s < imaging::PROVIDER_MIN_PIXELS) {
    double f = std::sqrt(static_cast<double>(imaging::PROVIDER_MIN_PIXELS) / static_cast<double>(l * s));
    l = std::min(imaging::grid_align(static_cast<double>(l) * f), imaging::PROVIDER_MAX_EDGE);
    s = imaging::grid_align(static_cast<double>(s) * f);
  }
  // l and s are the long and short edges. The ratio's first number decides orientation, so 9:16
  // returns the short edge as width, and a square ratio returns {l, s}.
  return *a >= *b ? imaging::PixelSize{l, s} : imaging::PixelSize{s, l};
}

// Both failure paths end in bad_response, which throws, so control never falls off the end of the
// catch.
std::string decode_base64(const json& value) {
  if (!value.is_string()) bad_response("中转返回的图片数据无效");
  try {
    return core::base64_decode(value.get_ref<const std::string&>());
  } catch (const std::invalid_argument&) {
    bad_response("中转返回的图片编码无效");
  }
}

// ---------------------------------------------------------------------------
// Operator-configured names

bool safe_http_path(std::string_view path) {
  // A path must start with '/', contain no "..", and use only letters, digits and _./{}- before
  // any '?'. The query may also use % & = +.
  if (path.empty() || path[0] != '/' || path.find("..") != std::string_view::npos) return false;
  auto q = path.find('?');
  auto head = path.substr(0, q);
  for (char c : head)
    if (!is_alnum(c) && std::strchr("_./{}-", c) == nullptr) return false;
  if (q == std::string_view::npos) return true;
  auto query = path.substr(q + 1);
  for (char c : query)
    if (!is_alnum(c) && std::strchr("_.%{}&=+-", c) == nullptr) return false;
  // Query names are compared lower-cased, so key, token, apikey or api_key in any case fails the
  // check. A pair without '=' is judged by its whole text.
  for (const auto& pair : core::split(query, '&')) {
    std::string name = core::to_lower_ascii(pair.substr(0, pair.find('=')));
    if (name == "key" || name == "token" || name == "apikey" || name == "api_key") return false;
  }
  return true;
}

// Dotted paths such as "data.0.url" pass. An empty segment (a doubled, leading or trailing dot) or
// any other character fails.
bool safe_result_path(std::string_view path) {
  if (path.empty()) return false;
  for (const auto& seg : core::split(path, '.')) {
    if (seg.empty()) return false;
    for (char c : seg)
      if (!is_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool safe_field_name(std::string_view name) {
  // A name must begin with an ASCII letter and hold at most 128 letters, digits, underscores, dots
  // and hyphens.
  if (name.empty() || name.size() > 128 || !is_alpha(name[0])) return false;
  for (char c : name)
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Only literal IP text is judged; a host name fails both inet_pton calls and counts as not inner.
bool is_internal_address(std::string_view address) {
  std::string text(address);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return internal_v4(v4);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char zero[16] = {};
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms are
  // judged by the IPv4 address they carry; :: and ::1 are among the latter.
  if (std::memcmp(v6, zero, 10) == 0 && ((v6[10] == 0xFF && v6[11] == 0xFF) || (v6[10] == 0 && v6[11] == 0))) {
    // In the compatible form, an address whose first fifteen bytes are zero counts as inner
    // whatever its last byte. The rest go to internal_v4.
    if (v6[10] == 0 && std::memcmp(v6, zero, 12) == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0) return true;
    return internal_v4(v6 + 12);
  }
  // The 64:ff9b::/96 prefix carries an IPv4 address in its last four bytes, and that address
  // decides.
  if (v6[0] == 0 && v6[1] == 0x64 && v6[2] == 0xFF && v6[3] == 0x9B && std::memcmp(v6 + 4, zero, 8) == 0)  // NAT64
    return internal_v4(v6 + 12);
  if ((v6[0] & 0xFE) == 0xFC) return true;                                            // unique-local
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;                           // link-local
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0) return true;                           // site-local
  if (v6[0] == 0xFF) return true;                                                     // multicast
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0D && v6[3] == 0xB8) return true;  // documentation
  return false;
}

}  // namespace lumidrel::generation_engine
