// Every registered route of the whole application, with whatever path values,
// query, headers and body a client may send, signed in or not. Any reply is
// fine as long as it is a reply: no crash, no sanitizer report, no exception
// out of the frame, a status inside 100..599, and no 500 (that would be an
// unexpected failure reaching the frame's hook, or a route giving up).
//
// An input is a small text request:
//   METHOD PATTERN [signed] [nonce]      the route, by its pattern
//   p:VALUE                              the next placeholder's value
//   q:NAME=VALUE&NAME=VALUE              query parameters
//   h:NAME: VALUE                        a header
//   u:PATH                               the whole path, in place of the pattern's
//   (an empty line)
//   the body, to the end of the input
// A pattern that names no route picks one by its bytes, so every mutation
// still lands on some route. "signed" adds the cookie of a signed-in session,
// "nonce" the page nonce. A body sent with a method that has one streams in
// as the server hands it over; a multipart form arrives as parts separated by
// "\n--\n", each starting with a "field|filename|content type" line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/app.hpp"
#include "fuzz/app_fixture.hpp"

namespace api = lumidrel::api;
namespace fuzzing = lumidrel::fuzzing;

namespace {

// The body as the server's reader hands it to a route: raw in pieces, or as
// the parts of a form. The server's own form reader has a program of its
// own (multipart_fuzz.cpp); here parts are split by the simple format above,
// and a part without its "field|filename|type" line makes the form
// malformed, as a broken boundary would.
class FuzzBody : public api::BodyStream {
 public:
  explicit FuzzBody(std::string_view body) : body_(body) {}

  bool read(const api::ChunkSink& sink) override {
    // In pieces, as a connection delivers them.
    for (std::size_t pos = 0; pos < body_.size(); pos += PIECE)
      if (!sink(body_.data() + pos, std::min(PIECE, body_.size() - pos))) return false;
    return true;
  }

  bool read_multipart(const api::PartSink& part, const api::ChunkSink& data) override {
    std::string_view rest = body_;
    while (!rest.empty()) {
      const auto end = rest.find("\n--\n");
      std::string_view one = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 4);
      const auto line_end = one.find('\n');
      const std::string_view header = one.substr(0, line_end);
      const auto bar1 = header.find('|');
      const auto bar2 = bar1 == std::string_view::npos ? bar1 : header.find('|', bar1 + 1);
      if (bar2 == std::string_view::npos) return false;
      api::MultipartHeader h{std::string(header.substr(0, bar1)), std::string(header.substr(bar1 + 1, bar2 - bar1 - 1)),
                             std::string(header.substr(bar2 + 1))};
      if (!part(h)) return false;
      const std::string_view content =
          line_end == std::string_view::npos ? std::string_view() : one.substr(line_end + 1);
      for (std::size_t pos = 0; pos < content.size(); pos += PIECE)
        if (!data(content.data() + pos, std::min(PIECE, content.size() - pos))) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t PIECE = 1000;
  std::string_view body_;
};

std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto end = std::min(line.find(' ', pos), line.size());
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The pattern with its placeholders replaced by the given values in order;
// one without a value gets a harmless default of its shape.
std::string fill_pattern(const std::string& pattern, const std::vector<std::string>& values) {
  std::string path;
  std::size_t next = 0;
  std::size_t pos = 1;
  if (pattern == "/") return "/";
  while (pos <= pattern.size()) {
    const auto end = std::min(pattern.find('/', pos), pattern.size());
    const std::string_view part = std::string_view(pattern).substr(pos, end - pos);
    path += '/';
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      if (next < values.size())
        path += values[next++];
      else
        path += part.rfind("<int:", 0) == 0 ? "1" : "x";
    } else {
      path += part;
    }
    pos = end + 1;
  }
  return path;
}

void add_query(api::QueryParams& query, std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = std::min(text.find('&', pos), text.size());
    const std::string_view pair = text.substr(pos, end - pos);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      query.emplace(std::string(pair.substr(0, eq)),
                    eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    }
    pos = end + 1;
  }
}

bool has_body_reader(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Reads a streamed reply to its end as the server does, with a bound in case
// a provider keeps answering.
std::size_t drain(const api::Response& res) {
  if (!res.provider) return res.body.size();
  std::size_t got = 0;
  const api::ChunkSink sink = [&got](const char*, std::size_t n) {
    got += n;
    return true;
  };
  for (int round = 0; got < res.content_length && round < 100000; ++round) {
    const std::size_t before = got;
    if (!res.provider(before, res.content_length - before, sink) || got == before) break;
  }
  if (got > res.content_length) fuzzing::finding("a streamed reply wrote more than its length");
  return got;
}

std::size_t runs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::fuzz_app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& fixture = fuzzing::fuzz_app();
  api::ApiApp& app = *fixture.ctx->api;
  static const std::vector<api::RouteListing> routes = app.routes();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = words(next_line(input));
  if (first.size() < 2) return 0;

  api::Request req;
  req.method = std::string(first[0]);
  req.remote_addr = "127.0.0.1";
  bool signed_in = false;
  bool nonce = false;
  for (std::size_t i = 2; i < first.size(); ++i) {
    signed_in = signed_in || first[i] == "signed";
    nonce = nonce || first[i] == "nonce";
  }

  const api::RouteListing* route = nullptr;
  for (const auto& r : routes)
    if (r.pattern == first[1]) route = &r;
  if (route == nullptr) {
    std::size_t h = 0;
    for (unsigned char c : first[1]) h = h * 31 + c;
    route = &routes[h % routes.size()];
  }

  std::vector<std::string> values;
  std::string path;
  while (!input.empty()) {
    const std::string_view line = next_line(input);
    if (line.empty()) break;
    const std::string_view key = line.substr(0, 2);
    const std::string_view value = line.substr(std::min<std::size_t>(2, line.size()));
    if (key == "p:") {
      values.emplace_back(value);
    } else if (key == "q:") {
      add_query(req.query, value);
    } else if (key == "u:") {
      path = value;
    } else if (key == "h:") {
      const auto colon = value.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = value.substr(colon + 1);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace(std::string(value.substr(0, colon)), std::string(v));
    }
  }
  req.path = path.empty() ? fill_pattern(route->pattern, values) : path;
  const std::string_view body = input;

  if (!req.has_header("Host")) req.headers.emplace("Host", "127.0.0.1:5000");
  if (signed_in) req.headers.emplace("Cookie", fixture.signed_in_cookie);
  if (nonce) req.headers.emplace("X-App-Nonce", app.app_nonce());
  if (!body.empty() && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
    req.headers.emplace("Content-Length", std::to_string(body.size()));

  FuzzBody stream(body);
  if (has_body_reader(req.method))
    req.stream = &stream;
  else
    req.body = std::string(body);

  api::Response res;
  fixture.last_unhandled.clear();
  try {
    // As the server runs it: the checks on the headers alone, then the whole
    // request when they admit it.
    api::Response refused;
    const bool admitted = app.admit(req, refused);
    if (!admitted)
      res = std::move(refused);
    else
      app.handle(req, res);
  } catch (const std::exception& e) {
    fuzzing::finding(std::string("an exception left the frame: ") + e.what());
  } catch (...) {
    fuzzing::finding("an exception of no known type left the frame");
  }

  if (res.status < 100 || res.status > 599)
    fuzzing::finding("status " + std::to_string(res.status) + " for " + req.method + " " + req.path);
  // The one 500 a route answers on purpose: a single cloud task that failed
  // (here: no RunningHub key, or a tool without a workflow) answers
  // "处理失败: ..." with the diagnostic id of its record.
  const bool processing_failure = req.path == "/api/process" && fixture.last_unhandled.empty() &&
                                  res.body.rfind("{\"diag_id\":", 0) == 0 &&
                                  res.body.find("\"error\":\"\\u5904\\u7406\\u5931\\u8d25: ") != std::string::npos;
  if (res.status == 500 && !processing_failure)
    fuzzing::finding("500 for " + req.method + " " + req.path + ": " +
                     (fixture.last_unhandled.empty() ? res.body : fixture.last_unhandled));
  drain(res);
  // For looking at what a corpus reaches: LUMIDREL_FUZZ_SHOW=1 prints each reply.
  static const bool show = std::getenv("LUMIDREL_FUZZ_SHOW") != nullptr;
  if (show)
    std::fprintf(stderr, "%s %s -> %d %.300s\n", req.method.c_str(), req.path.c_str(), res.status, res.body.c_str());

  // A session the reply sets must be one this application reads back.
  const std::string prefix = std::string(api::SESSION_COOKIE_NAME) + "=";
  auto [cookie, cookies_end] = res.headers.equal_range("Set-Cookie");
  for (; cookie != cookies_end; ++cookie) {
    if (cookie->second.rfind(prefix, 0) != 0) continue;
    const std::string value = cookie->second.substr(prefix.size(), cookie->second.find(';') - prefix.size());
    if (!value.empty() && !app.session_codec().decode(value))
      fuzzing::finding("a session cookie the application cannot read back: " + value);
  }

  if (++runs % 1000 == 0) fuzzing::prune_uploads(fixture);
  return 0;
}
