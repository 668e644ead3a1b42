/*
 * Turns route patterns into segment lists when a route is added, and matches request paths against
 * them in the order routes were added. Router::match fills path parameters from the first entry
 * whose path and method both fit. Failing that, it reports whether any path fit under another
 * method. Parameters stay as path text, so an int parameter is checked for digits but never
 * converted.
 */
#include "api/frame/router.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "core/text.hpp"

namespace lumidrel::api {

RouteSpec::RouteSpec(std::vector<std::string> methods_, std::string pattern_, std::vector<Guard> guards_,
                     Handler handler_, std::size_t max_body_bytes_)
    : methods(std::move(methods_)),
      pattern(std::move(pattern_)),
      guards(std::move(guards_)),
      handler(std::move(handler_)),
      max_body_bytes(max_body_bytes_) {}

// One part of a parsed pattern. Named (not in an anonymous namespace) because
// Router::Entry, a class with linkage, holds it.
struct Router::Segment {
  enum Kind { Literal, Name, Int, Path } kind;
  std::string text;  // literal text or parameter name
};

namespace {

using Segment = Router::Segment;

// Throws for a pattern not starting with '/'. "/" alone gives no segments, which match_segments
// accepts only for the path "/". A part is a parameter only when something sits between the angle
// brackets, so "<>" stays literal.
std::vector<Segment> parse_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with /: " + pattern);
  std::vector<Segment> out;
  if (pattern == "/") return out;
  for (auto& part : core::split(std::string_view(pattern).substr(1), '/')) {
    // Checked when the next part arrives, so "/a/<path:p>/b" is refused.
    if (!out.empty() && out.back().kind == Segment::Path)
      throw std::invalid_argument("a path: part must end the pattern: " + pattern);
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      auto inner = part.substr(1, part.size() - 2);
      // rfind at position 0 tests for a prefix: "<int:id>" gives an Int segment named "id".
      if (inner.rfind("int:", 0) == 0)
        out.push_back({Segment::Int, inner.substr(4)});
      else if (inner.rfind("path:", 0) == 0)
        out.push_back({Segment::Path, inner.substr(5)});
      else
        out.push_back({Segment::Name, inner});
    } else {
      out.push_back({Segment::Literal, part});
    }
  }
  return out;
}

// Empty text is refused, so an int: parameter never matches an empty segment; signs are refused,
// while leading zeros as in "007" pass.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Matches a path against a parsed pattern segment by segment: a bounded scan,
// with no backtracking, whatever the request sends.
bool match_segments(const std::vector<Segment>& segments, std::string_view path, PathParams& params) {
  if (path.empty() || path.front() != '/') return false;
  if (segments.empty()) return path == "/";
  std::size_t pos = 1;  // just past a '/'
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    // Takes everything left, slashes included, but not nothing: for "/files/<path:p>",
    // "/files/a/b" gives p = "a/b" and "/files/" fails.
    if (seg.kind == Segment::Path) {
      auto rest = path.substr(pos);
      if (rest.empty()) return false;
      params[seg.text] = std::string(rest);
      return true;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    switch (seg.kind) {
      case Segment::Literal:
        if (part != seg.text) return false;
        break;
      case Segment::Name:
        if (part.empty()) return false;
        params[seg.text] = std::string(part);
        break;
      case Segment::Int:
        if (!all_digits(part)) return false;
        params[seg.text] = std::string(part);
        break;
      case Segment::Path:
        break;  // handled above
    }
    // The last segment must reach the end of the path, so "/a/" does not match "/a"; before the
    // last, the path needs another '/'.
    const bool last = i + 1 == segments.size();
    if (last) return end == path.size();
    if (end == path.size()) return false;  // the path ends before the pattern does
    pos = end + 1;
  }
  return false;
}

// A GET route answers HEAD as well.
bool accepts(const RouteSpec& route, const std::string& method) {
  for (const auto& m : route.methods)
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  return false;
}

}  // namespace

struct Router::Entry {
  RouteSpec route;
  std::vector<Segment> segments;
};

Router::Router() = default;
Router::~Router() = default;

// Parsing comes first, so a pattern that throws leaves the table and the body limit unchanged.
void Router::add(RouteSpec route) {
  auto segments = parse_pattern(route.pattern);
  largest_body_limit_ = std::max(largest_body_limit_, route.max_body_bytes);
  entries_.push_back(Entry{std::move(route), std::move(segments)});
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  for (const auto& entry : entries_) {
    PathParams params;
    if (!match_segments(entry.segments, path, params)) continue;
    // Remembered so the caller can tell a wrong method from an unknown path; the search goes on in
    // case a later route takes this method.
    if (!accepts(entry.route, method)) {
      m.path_matched = true;
      continue;
    }
    m.route = &entry.route;
    m.params = std::move(params);
    return m;
  }
  return m;
}

std::vector<RouteListing> Router::routes() const {
  std::vector<RouteListing> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back({entry.route.methods, entry.route.pattern});
  return out;
}

}  // namespace lumidrel::api
