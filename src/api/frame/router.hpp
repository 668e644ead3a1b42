#pragma once
// Route tables and the router that matches a request to one of their entries.
// Patterns: "/api/x/<name>/<int:index>/<path:rest>". A bare name is one path
// segment, "int:" a whole number in decimal, "path:" the rest of the path,
// "/" included (only as the last part of a pattern).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/frame/request_context.hpp"

namespace lumidrel::api {

using Next = std::function<void()>;
// A guard either refuses (throws, or writes a reply and returns) or calls next.
using Guard = std::function<void(RequestContext&, const Next&)>;
using Handler = std::function<void(RequestContext&)>;

// One entry of a route table: the methods, the path pattern, the guards in the
// order they run, and the handler. max_body_bytes is the most body the
// handler reads.
struct RouteSpec {
  RouteSpec(std::vector<std::string> methods, std::string pattern, std::vector<Guard> guards, Handler handler,
            std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES);

  std::vector<std::string> methods;
  std::string pattern;
  std::vector<Guard> guards;
  Handler handler;
  std::size_t max_body_bytes;
};

// A route as the table lists it: its methods and its path pattern.
struct RouteListing {
  std::vector<std::string> methods;
  std::string pattern;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes are tried in the order they were added. Throws std::invalid_argument
  // for a pattern it cannot read.
  void add(RouteSpec route);

  struct Match {
    const RouteSpec* route = nullptr;
    PathParams params;
    bool path_matched = false;  // some route had this path, with another method
  };
  Match match(const std::string& method, const std::string& path) const;
  // Every route, in the order they are tried; for programs that walk the
  // whole table (the fuzzing programs pick their requests from it).
  std::vector<RouteListing> routes() const;
  std::size_t largest_body_limit() const { return largest_body_limit_; }

  // One part of a parsed pattern (defined with the matcher).
  struct Segment;

 private:
  struct Entry;
  std::vector<Entry> entries_;
  std::size_t largest_body_limit_ = DEFAULT_MAX_BODY_BYTES;
};

}  // namespace lumidrel::api
