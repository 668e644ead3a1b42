// Two readers of request headers: the session cookie (anything in Cookie
// headers, anything after a valid signature, and the round trip of whatever
// fields a session holds) and the file reply's byte ranges with If-Range and
// the conditional headers, against small stored files of several sizes.
//
// An input is header lines "Name: value":
//   Cookie: ...        sent as a Cookie header (any number of them)
//   Signed: PAYLOAD    a cookie whose payload is signed as ours are, so the
//                      decoding behind the signature check is reached
//   Fields: JSON       session fields that must survive encode + decode
//   File: N            which stored file is asked for (sizes below)
//   Attachment: NAME   asked for as a download under this name
//   Range:, If-Range:, If-None-Match:, If-Modified-Since:
//                      sent as they are; "ETAG" and "DATE" inside a value
//                      stand for the file's own validators
// A reply must be 200 with the whole file, 206 with exactly the range its
// Content-Range names (inside the file), 304 only when asked conditionally,
// or 416 naming the file's size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/file_response.hpp"
#include "api/frame/frame.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "fuzz/finding.hpp"
#include "support/api_client.hpp"

namespace api = lumidrel::api;
namespace core = lumidrel::core;
namespace fs = std::filesystem;
namespace fuzzing = lumidrel::fuzzing;
using nlohmann::json;

namespace {

// Empty, one byte, a few bytes, and more than one piece of the streamed reply.
constexpr std::size_t FILE_SIZES[] = {0, 1, 10, 1000, 70000};
constexpr std::size_t DEFAULT_FILE = 2;
constexpr const char* SECRET = "fuzz-session-secret";
// The session cookie's signature salt, as the session unit signs; checked
// against a real cookie at start so a change there cannot go unnoticed.
constexpr std::string_view COOKIE_SALT = "lumidrel.session.v1.";

struct StoredFile {
  std::string name;
  std::string content;
  std::string etag;
  std::string last_modified;
};

struct Fixture {
  fs::path dir;
  std::vector<StoredFile> files;
  api::SessionCodec codec{SECRET};
  std::unique_ptr<api::ApiApp> app;
};

Fixture* fixture = nullptr;

void remove_dir() {
  std::error_code ignored;
  if (fixture) fs::remove_all(fixture->dir, ignored);
}

std::string sign(std::string_view payload) {
  return core::base64url_encode(core::hmac_sha256(SECRET, std::string(COOKIE_SALT) + std::string(payload)), false);
}

void build() {
  fixture = new Fixture();
  std::string pattern = (fs::temp_directory_path() / "lumidrel-range-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fuzzing::finding("cannot create a temporary folder");
  fixture->dir = pattern;
  std::atexit(remove_dir);

  fixture->app = std::make_unique<api::ApiApp>(api::FrameOptions{5000, SECRET, {}});
  const fs::path dir = fixture->dir;
  fixture->app->add_routes({{{"GET"}, "/files/<name>", {}, [dir](api::RequestContext& ctx) {
                               api::FileReplyOptions options;
                               if (ctx.has_header("X-Attachment")) options.attachment_name = ctx.header("X-Attachment");
                               api::send_file(ctx, dir / ctx.param("name"), options);
                             }}});

  lumidrel::testing::ApiClient client(*fixture->app);
  for (std::size_t i = 0; i < std::size(FILE_SIZES); ++i) {
    StoredFile f;
    f.name = "file" + std::to_string(i) + ".bin";
    for (std::size_t b = 0; b < FILE_SIZES[i]; ++b) f.content += static_cast<char>('a' + b * 7 % 26);
    core::write_file_atomic(dir / f.name, f.content);
    auto plain = client.get("/files/" + f.name).send();
    if (plain.status != 200 || plain.body != f.content) fuzzing::finding("a stored file is not served whole");
    f.etag = plain.header("ETag");
    f.last_modified = plain.header("Last-Modified");
    fixture->files.push_back(std::move(f));
  }

  const json fields = {{"logged_in", true}, {"user_account", "alice"}};
  const std::string cookie = fixture->codec.encode(fields);
  const auto dot = cookie.rfind('.');
  if (cookie.substr(dot + 1) != sign(cookie.substr(0, dot)))
    fuzzing::finding("the cookie signature changed: update COOKIE_SALT and sign() here");
}

std::string replace_all(std::string text, std::string_view token, const std::string& by) {
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + by.size()))
    text.replace(pos, token.size(), by);
  return text;
}

// "bytes A-B/S" into its three numbers; false for anything else.
bool read_content_range(const std::string& text, std::uintmax_t& a, std::uintmax_t& b, std::uintmax_t& s) {
  if (text.rfind("bytes ", 0) != 0) return false;
  const auto dash = text.find('-', 6);
  const auto slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  auto number = [](std::string_view t, std::uintmax_t& n) {
    if (t.empty() || t.size() > 19) return false;
    n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uintmax_t>(c - '0');
    }
    return true;
  };
  std::string_view v(text);
  return number(v.substr(6, dash - 6), a) && number(v.substr(dash + 1, slash - dash - 1), b) &&
         number(v.substr(slash + 1), s);
}

void check_cookies(const std::vector<std::pair<std::string, std::string>>& lines) {
  const auto& codec = fixture->codec;
  api::Request req;
  for (const auto& [name, value] : lines) {
    if (name == "cookie") {
      req.headers.emplace("Cookie", value);
      // Each pair's value on its own too, as a cookie value would arrive.
      for (auto& part : core::split(value, ';')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        if (auto j = codec.decode(part.substr(eq + 1)); j && !j->is_object())
          fuzzing::finding("decode gave something other than an object");
      }
    } else if (name == "signed") {
      const std::string cookie = value + "." + sign(value);
      auto j = codec.decode(cookie);
      if (j && !j->is_object()) fuzzing::finding("decode gave something other than an object");
      req.headers.emplace("Cookie", std::string(api::SESSION_COOKIE_NAME) + "=" + cookie);
    } else if (name == "fields") {
      auto fields = json::parse(value, nullptr, false);
      if (fields.is_discarded() || !fields.is_object()) continue;
      auto back = codec.decode(codec.encode(fields));
      if (!back || *back != fields) fuzzing::finding("session fields do not survive the cookie: " + value);
    }
  }
  const api::Session session = api::read_session(req, codec);
  if (!session.fields().is_object()) fuzzing::finding("a session whose fields are not an object");
  (void)session.logged_in();
  (void)session.user_account();
}

void check_file_reply(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::size_t index = DEFAULT_FILE;
  lumidrel::testing::ApiClient client(*fixture->app);
  std::vector<std::pair<std::string, std::string>> headers;
  bool any_range = false;
  for (const auto& [name, value] : lines) {
    if (name == "file") {
      std::size_t n = 0;
      for (char c : value) n = (n * 10 + static_cast<unsigned char>(c)) % std::size(FILE_SIZES);
      index = n;
    }
  }
  const StoredFile& f = fixture->files[index];
  for (const auto& [name, value] : lines) {
    const std::string v = replace_all(replace_all(value, "ETAG", f.etag), "DATE", f.last_modified);
    if (name == "range" || name == "if-range" || name == "if-none-match" || name == "if-modified-since")
      headers.emplace_back(name, v);
    else if (name == "attachment")
      headers.emplace_back("X-Attachment", v);
    any_range = any_range || name == "range";
  }

  auto request = client.get("/files/" + f.name);
  // The first of each wins, as the reply reads only the first.
  api::Headers sent;
  for (const auto& [name, value] : headers)
    if (sent.find(name) == sent.end()) sent.emplace(name, value);
  for (const auto& [name, value] : sent) request.header(name, value);
  const auto res = request.send();

  const std::uintmax_t size = f.content.size();
  const std::string where = " (file of " + std::to_string(size) + " bytes, Range " +
                            (sent.count("range") ? sent.find("range")->second : std::string("none")) + ")";
  switch (res.status) {
    case 200:
      if (res.body != f.content) fuzzing::finding("200 without the whole file" + where);
      if (res.has_header("Content-Range")) fuzzing::finding("200 with a Content-Range" + where);
      break;
    case 206: {
      if (!any_range) fuzzing::finding("206 without a Range" + where);
      if (sent.count("if-range")) {
        const std::string asked(core::trim(sent.find("if-range")->second));
        if (asked != f.etag && asked != f.last_modified) fuzzing::finding("206 for another version (If-Range)" + where);
      }
      std::uintmax_t a = 0, b = 0, s = 0;
      if (!read_content_range(res.header("Content-Range"), a, b, s))
        fuzzing::finding("206 with Content-Range \"" + res.header("Content-Range") + "\"" + where);
      if (s != size || a > b || b >= size)
        fuzzing::finding("206 outside the file: " + res.header("Content-Range") + where);
      if (res.body != f.content.substr(a, b - a + 1))
        fuzzing::finding("206 whose body is not the range it names: " + res.header("Content-Range") + where);
      break;
    }
    case 304:
      if (!sent.count("if-none-match") && !sent.count("if-modified-since"))
        fuzzing::finding("304 without a conditional header" + where);
      if (!res.body.empty()) fuzzing::finding("304 with a body" + where);
      break;
    case 416:
      if (!any_range) fuzzing::finding("416 without a Range" + where);
      if (res.header("Content-Range") != "bytes */" + std::to_string(size))
        fuzzing::finding("416 with Content-Range \"" + res.header("Content-Range") + "\"" + where);
      break;
    default:
      fuzzing::finding("status " + std::to_string(res.status) + where);
  }
  // A name from the request must not break out of its header.
  for (const auto& [name, value] : res.headers)
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      fuzzing::finding("header " + name + " carries a line break or NUL" + where);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Header names are matched without regard to case, as HTTP has them.
  std::vector<std::pair<std::string, std::string>> lines;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    lines.emplace_back(core::to_lower_ascii(line.substr(0, colon)), std::string(value));
  }
  check_cookies(lines);
  check_file_reply(lines);
  return 0;
}
