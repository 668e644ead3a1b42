/*
 * Streams a regular file from disk as a route's reply, choosing 200, 206, 304, 404 or 416 from the
 * request's validators and Range header. send_file opens and stats the file once, derives an ETag
 * from its size and nanosecond modification time plus a Last-Modified date, and settles
 * conditional requests before any body is set up. One satisfiable byte range narrows the reply to
 * 206. The body is read lazily by a content provider that shares ownership of the open descriptor,
 * so the file stays open until the last chunk is written. attachment_disposition builds the
 * download header used when an attachment name is given.
 */
#include "api/frame/file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;

namespace {

// Upper bound on one pread: a provider call never allocates more than 64 KiB, however much the
// sink asks for.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf.data();
}

// Accepts only the fixed form http_date writes, with nothing trailing; timegm reads the fields as
// UTC. Any other date form gives nullopt, and the If-Modified-Since check is then skipped.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// Lowercase hex without padding, e.g. a size of 1000 gives "3e8".
std::string hex(unsigned long long v) {
  std::array<char, 24> buf{};
  std::snprintf(buf.data(), buf.size(), "%llx", v);
  return buf.data();
}

// The entity tags of an If-None-Match header; "*" stands for any.
std::vector<std::string> entity_tags(const std::string& header) {
  std::vector<std::string> tags;
  for (auto& part : core::split(header, ',')) {
    std::string tag(core::trim(part));
    // Stripping the weak prefix lets W/"x" match the strong tag "x", since If-None-Match compares
    // weakly.
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);  // weak comparison
    if (!tag.empty()) tags.push_back(tag);
  }
  return tags;
}

struct ByteRange {
  std::uintmax_t first = 0;
  std::uintmax_t last = 0;
};

enum class RangeAsk { none, satisfiable, unsatisfiable };

// A Range header asking for one range of bytes. Anything else (several
// ranges, other units, bad syntax) is ignored and the whole file is sent, as
// a server may.
RangeAsk parse_range(const std::string& header, std::uintmax_t size, ByteRange& out) {
  std::string_view v = core::trim(header);
  if (v.rfind("bytes=", 0) != 0) return RangeAsk::none;
  v.remove_prefix(6);
  v = core::trim(v);
  if (v.find(',') != std::string_view::npos) return RangeAsk::none;
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return RangeAsk::none;
  const std::string first_text(core::trim(v.substr(0, dash)));
  const std::string last_text(core::trim(v.substr(dash + 1)));
  auto number = [](const std::string& t, std::uintmax_t& n) {
    // At most 18 digits, so stoull cannot overflow; empty text, signs or other characters make the
    // whole header ignored.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    n = std::stoull(t);
    return true;
  };
  std::uintmax_t a = 0;
  std::uintmax_t b = 0;
  if (first_text.empty()) {  // the last b bytes
    if (!number(last_text, b)) return RangeAsk::none;
    // A suffix longer than the file covers all of it: bytes=-500 on a 200-byte file gives 0-199. A
    // zero suffix, or any suffix on an empty file, cannot be met.
    if (b == 0 || size == 0) return RangeAsk::unsatisfiable;
    out = {size - std::min(b, size), size - 1};
    return RangeAsk::satisfiable;
  }
  if (!number(first_text, a)) return RangeAsk::none;
  if (!last_text.empty()) {
    if (!number(last_text, b)) return RangeAsk::none;
    // A reversed range such as 5-2 counts as bad syntax: it is ignored rather than answered with
    // 416.
    if (b < a) return RangeAsk::none;
  } else {
    b = size == 0 ? 0 : size - 1;
  }
  // A start at or past the end cannot be met; the end is clipped, so bytes=100-999 on a 200-byte
  // file gives 100-199.
  if (a >= size) return RangeAsk::unsatisfiable;
  out = {a, std::min(b, size - 1)};
  return RangeAsk::satisfiable;
}

}  // namespace

// A plain ASCII name for old clients, the exact name (RFC 5987) for the rest.
std::string attachment_disposition(const std::string& name) {
  std::string ascii;
  std::string encoded;
  for (unsigned char c : name) {
    // Control bytes, every byte of a non-ASCII character, and the quote and backslash become
    // underscores, keeping the quoted filename well formed.
    ascii += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      std::array<char, 4> pct{};
      // Every other byte becomes % and two uppercase hex digits, e.g. a space gives %20; four
      // chars hold "%XX" and its terminator.
      std::snprintf(pct.data(), pct.size(), "%%%02X", c);
      encoded += pct.data();
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

void send_file(RequestContext& ctx, const fs::path& path, const FileReplyOptions& options) {
  // Shared so that the provider lambda below keeps the descriptor open after send_file returns.
  auto file = std::make_shared<core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A failed open, a failed fstat and a non-regular file such as a directory all give the same
  // 404.
  if (file->get() < 0 || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw AppError(ErrorKind::NotFound, "文件不存在");
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const auto mtime_ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  const std::string etag = "\"" + hex(size) + "-" + hex(mtime_ns) + "\"";
  const std::string last_modified = http_date(st.st_mtim.tv_sec);

  auto& res = ctx.res;
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", last_modified);
  // Stored names are never rewritten in place, but a name can be reused by a
  // later installation: the web view keeps a copy and asks again each time.
  res.set_header("Cache-Control", options.cache_control.value_or("no-cache"));
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("X-Content-Type-Options", "nosniff");

  // Conditional requests: If-None-Match wins over If-Modified-Since.
  if (ctx.has_header("If-None-Match")) {
    for (const auto& tag : entity_tags(ctx.header("If-None-Match"))) {
      if (tag == "*" || tag == etag) {
        res.status = 304;
        return;
      }
    }
  } else if (ctx.has_header("If-Modified-Since")) {
    auto since = parse_http_date(ctx.header("If-Modified-Since"));
    // Compares whole seconds only, so a file changed later within the same second still counts as
    // unchanged.
    if (since && st.st_mtim.tv_sec <= *since) {
      res.status = 304;
      return;
    }
  }

  if (options.attachment_name) res.set_header("Content-Disposition", attachment_disposition(*options.attachment_name));

  ByteRange range{0, size == 0 ? 0 : size - 1};
  bool partial = false;
  if (ctx.has_header("Range")) {
    // If-Range: the range only applies to the version the client already has.
    bool same_version = true;
    if (ctx.has_header("If-Range")) {
      const std::string if_range(core::trim(ctx.header("If-Range")));
      // Compared as exact text, so only the tag or date string this code sent matches; anything
      // else ignores the Range and sends the whole file.
      same_version = if_range == etag || if_range == last_modified;
    }
    ByteRange asked;
    switch (same_version ? parse_range(ctx.header("Range"), size, asked) : RangeAsk::none) {
      case RangeAsk::none:
        break;
      case RangeAsk::unsatisfiable:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      case RangeAsk::satisfiable:
        range = asked;
        partial = true;
        break;
    }
  }

  const std::string type = options.content_type.value_or(core::image_content_type_for(path));
  // Only reached without a range, since every range on an empty file is refused above; returning
  // here also keeps size - 1 from wrapping below.
  if (size == 0) {
    res.status = 200;
    res.set_content("", type);
    return;
  }
  // Both bounds are inclusive: range 100-199 is 100 bytes.
  const std::uintmax_t length = range.last - range.first + 1;
  res.status = partial ? 206 : 200;
  if (partial)
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size));
  const std::uintmax_t start = range.first;
  res.set_content_provider(static_cast<std::size_t>(length), type,
                           [file, start](std::size_t offset, std::size_t want, const ChunkSink& sink) {
                             std::vector<char> buf(std::min(want, CHUNK_BYTES));
                             ssize_t n = -1;
                             do {
                               // Reads at an absolute offset, so calls share no file position; an
                               // interrupted read is retried.
                               n = ::pread(file->get(), buf.data(), buf.size(), static_cast<off_t>(start + offset));
                             } while (n < 0 && errno == EINTR);
                             // A file cut short under us ends the reply; the client sees it incomplete.
                             if (n <= 0) return false;
                             return sink(buf.data(), static_cast<std::size_t>(n));
                           });
}

}  // namespace lumidrel::api
