#pragma once
// What a route handler works with: the request, read through a few bounded
// helpers, the session, the path parameters and the reply being built.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/frame/http.hpp"
#include "api/frame/session.hpp"
#include "core/errors.hpp"

namespace lumidrel::api {

using core::AppError;
using core::ErrorKind;
using nlohmann::json;

using PathParams = std::map<std::string, std::string>;

// The most body a route reads unless its table entry says otherwise: room for
// any JSON request of ours. Routes that take files stream them and name their
// own limit. A larger declared length is refused before a byte is read.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 1u << 20;
// The deepest nesting of arrays and objects a JSON body may have. Ours need a
// handful of levels; copying or printing a parsed value recurses once per
// level, and a megabyte of "[" would run a request thread's stack out.
inline constexpr std::size_t MAX_JSON_NESTING = 64;

class RequestContext {
 public:
  RequestContext(const Request& request, Response& response, Session& session, PathParams params = {},
                 std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES);

  const Request& req;
  Response& res;
  Session& session;

  const std::string& method() const { return req.method; }
  const std::string& path() const { return req.path; }
  // A path parameter of the route's pattern; "" when the pattern has none of
  // that name.
  const std::string& param(const std::string& name) const;
  bool has_header(const std::string& name) const { return req.has_header(name); }
  std::string header(const std::string& name) const { return req.header(name); }
  std::optional<std::string> query(const std::string& name) const { return req.query_value(name); }
  const std::string& client_address() const { return req.remote_addr; }

  // Reads the body once (later calls return the same text). A body longer
  // than max_bytes, or than the route's own limit, is refused as too large
  // without reading the rest.
  const std::string& body(std::size_t max_bytes = SIZE_MAX, const std::string& too_large_message = "请求数据过大");
  // The body as a JSON object; "请求数据无效" when empty or null, "请求数据不是
  // 有效的 JSON" when not JSON at all or nested deeper than MAX_JSON_NESTING. Only a body sent as JSON counts: a
  // form-like type (text/plain, which a foreign page may send without asking)
  // counts as no body.
  json json_object();
  // The body parsed as JSON if possible (and nested no deeper than
  // MAX_JSON_NESTING), else nullopt; never throws on bad JSON.
  // Like json_object, only for a body sent as JSON.
  std::optional<json> json_lenient(std::size_t max_bytes = SIZE_MAX);
  // Whether the request says its body is JSON (application/json or a +json type).
  bool body_is_json() const;
  // Whether the body costs nothing to read: already read, or arrived whole
  // before routing.
  bool body_at_hand() const { return body_.has_value() || req.stream == nullptr; }

  bool is_multipart() const { return req.is_multipart(); }
  // Streams the parts of a multipart body (see BodyStream::read_multipart).
  // False when the body could not be read as a whole form.
  bool read_multipart(const PartSink& part, const ChunkSink& data);
  // Reads the body to its end and drops it.
  void discard_body();

 private:
  PathParams params_;
  std::size_t max_body_bytes_;
  std::optional<std::string> body_;
};

// Reads a boolean request field the way every route does: a missing value or
// null gives the default; a boolean as it is; a number is true when non-zero;
// text is trimmed and lowercased, then "1", "on", "yes", "true" are true and
// "", "0", "no", "off", "false" false; anything else is true when non-empty.
bool parse_bool(const json* value, bool default_value);

// A flag in a query or form field: "1", "on", "yes" or "true" after trimming
// and lower-casing; anything else, or no value, is off.
bool query_flag(const std::optional<std::string>& value);

// Numbers as pages send them: JSON numbers, or text holding one.
// A finite decimal number filling the whole text (white space around and one
// leading sign allowed): "2.5", " +3 ", "-1e2"; nothing for "", "0x10", "inf".
std::optional<double> parse_number(std::string_view text);
// A JSON number, or text that parse_number reads; finite only.
std::optional<double> number_value(const json& v);
// A whole number: a JSON integer, a JSON number cut toward zero, or text
// holding a decimal integer (white space around, one leading sign). Nothing
// for booleans, fractions written as text ("4.0"), and values beyond int64.
std::optional<std::int64_t> whole_number(const json& v);
// The whole part of a number or of numeric text ("4.7" -> 4).
std::optional<std::int64_t> whole_part(const json& v);

// The media type of a Content-Type value, lowercased, without parameters.
std::string media_type(const std::string& content_type);
bool parse_bool(const json& obj, const std::string& key, bool default_value);

}  // namespace lumidrel::api
