/*
 * Implements the helpers both fakes share: it turns an httplib request into a RecordedRequest and
 * a JSON summary, keeps per-path scripts of FakeActions, stores chunked uploads under a mutex, and
 * builds small PNG files byte by byte. perform_fake_action carries out an action taken from
 * FakeScripts. A false result from it leaves the normal answer to the caller. Its waits end early
 * when another thread calls FakeWaiter::wake_all, which bumps a generation counter.
 */
#include "fakes/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

namespace lumidrel::fakes {

namespace {

// A dropped connection is one the fake shuts down before writing any byte, so
// the client sees the server close on it ("empty reply"). cpp-httplib does not
// hand its socket to handlers: find it among our descriptors by its two ports.
// httplib ignores SIGPIPE, so its later write to the shut socket only fails.
void drop_connection(int server_port, int client_port) {
  // An error opening /proc/self/fd goes into ec instead of throwing, and the loop then finds
  // nothing to drop.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    try {
      // Each entry's name is a descriptor number; a name that does not parse is skipped.
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets fail getsockname, and non-IPv4 ones fail the family test,
    // so only IPv4 connections can be dropped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The match is the socket whose local port is the server's and whose peer port is the
    // client's. The first match is shut in both directions, and the search stops.
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

// ---- records -------------------------------------------------------------------

json RecordedRequest::json_body() const {
  // The body is parsed without exceptions. A body that is not JSON, an empty one included, yields
  // a null json.
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::string RecordedRequest::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

// Parts that carry a filename are files and are left out. A repeated field name keeps the last
// value iterated.
std::map<std::string, std::string> RecordedRequest::form() const {
  std::map<std::string, std::string> out;
  for (const auto& p : parts)
    if (p.filename.empty()) out[p.name] = p.content;
  return out;
}

std::vector<RecordedPart> RecordedRequest::files(const std::string& name) const {
  std::vector<RecordedPart> out;
  for (const auto& p : parts)
    if (p.name == name && !p.filename.empty()) out.push_back(p);
  return out;
}

RecordedRequest record_request(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  // httplib keeps params and headers in multimaps. Copying them into a map keeps one value per
  // key, the last one iterated.
  for (const auto& [k, v] : req.params) rec.query[k] = v;
  for (const auto& [k, v] : req.headers) {
    std::string lower = k;
    // Names are lowercased so that header() looks them up regardless of case. Two names that
    // differ only in case collapse into one entry.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    rec.headers[lower] = v;
  }
  rec.authorization = req.get_header_value("Authorization");
  rec.remote_port = req.remote_port;
  if (req.is_multipart_form_data()) {
    // cpp-httplib keeps parts in a map by name; parts of one name stay in
    // the order they came.
    for (const auto& [name, file] : req.files)
      rec.parts.push_back({name, file.filename, file.content_type, file.content});
  } else {
    rec.body = req.body;
  }
  return rec;
}

json describe_request(const RecordedRequest& r) {
  json parts = json::array();
  for (const auto& p : r.parts) {
    json part = {
        {"name", p.name}, {"filename", p.filename}, {"content_type", p.content_type}, {"size", p.content.size()}};
    if (p.filename.empty()) part["value"] = p.content;
    parts.push_back(part);
  }
  // Bodies are text for the control routes; binary chunks are described by size.
  bool text =
      std::all_of(r.body.begin(), r.body.end(), [](unsigned char c) { return c >= 32 || c == '\n' || c == '\t'; });
  // A body counts as text when every byte is at least 32, a newline or a tab. UTF-8 bytes pass,
  // but a carriage return or a NUL does not. An empty body is text and shows as an empty string.
  return {{"method", r.method},
          {"path", r.path},
          {"target", r.target},
          {"query", r.query},
          {"headers", r.headers},
          {"authorization", r.authorization},
          {"body", text ? json(r.body) : json(nullptr)},
          {"body_size", r.body.size()},
          {"parts", parts}};
}

// ---- scripts ---------------------------------------------------------------------

FakeAction FakeAction::from_json(const json& j) {
  FakeAction a;
  a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  a.silent = j.value("silent", false);
  // Missing keys keep the defaults: no delay, not silent and no status. A body that is not a
  // string is sent as its JSON text, so {"a":1} becomes the string {"a":1}.
  if (j.contains("status")) a.status = j["status"].get<int>();
  if (j.contains("body")) a.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  a.content_type = j.value("content_type", a.content_type);
  return a;
}

bool FakeWaiter::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  auto gen = generation_;
  // The predicate compares against the generation seen on entry, so only a wake_all after the wait
  // began ends it early. The result is true when the full time ran out and false when the wait was
  // woken.
  return !cv_.wait_for(lk, d, [&] { return generation_ != gen; });
}

void FakeWaiter::wake_all() {
  std::lock_guard lk(mu_);
  ++generation_;
  cv_.notify_all();
}

void FakeScripts::push(const std::string& path, FakeAction action, int times) {
  std::lock_guard lk(mu_);
  // Each call appends `times` copies after the path's earlier one-shot actions. A times of zero or
  // less adds none.
  for (int i = 0; i < times; ++i) once_[path].push_back(action);
}

void FakeScripts::set(const std::string& path, FakeAction action) {
  std::lock_guard lk(mu_);
  always_[path] = std::move(action);
}

void FakeScripts::clear() {
  std::lock_guard lk(mu_);
  once_.clear();
  always_.clear();
}

// One-shot actions come first, oldest first, and are removed as taken. The standing action is
// returned each time and stays. Example: push(p, A, 2) then set(p, B) yields A, A, B, B and so on.
std::optional<FakeAction> FakeScripts::take(const std::string& path) {
  std::lock_guard lk(mu_);
  if (auto it = once_.find(path); it != once_.end() && !it->second.empty()) {
    auto a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = always_.find(path); it != always_.end()) return it->second;
  return std::nullopt;
}

bool perform_fake_action(const FakeAction& action, FakeWaiter& waiter, const httplib::Request& req,
                         httplib::Response& res) {
  // The steps run in order: delay, then silence, then drop, then reply. An action with both a
  // delay and a status waits and then replies. An interrupted delay answers 503 instead.
  if (action.delay.count() > 0 && !waiter.wait_for(action.delay)) {
    send_fake_json(res, 503, {{"error", "stopping"}});
    return true;
  }
  if (action.silent) {
    // A silent action waits at most five minutes or until woken, and either way ends with a 503,
    // so the handler thread is not held forever.
    waiter.wait_for(std::chrono::minutes(5));
    send_fake_json(res, 503, {{"error", "stopping"}});
    return true;
  }
  if (action.close) {
    // This returns true with res left untouched, so the caller adds no normal answer, and the
    // client sees the connection end without a response.
    drop_connection(req.local_port, req.remote_port);
    return true;
  }
  if (action.status) {
    res.status = *action.status;
    res.set_content(action.body, action.content_type);
    return true;
  }
  return false;
}

void send_fake_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

FakeJobScript FakeJobScript::from_json(const json& j) {
  FakeJobScript s;
  // Keys that are missing keep the struct's defaults, so {"steps": ["failed"]} keeps the default
  // error text and picture size. result_count and result_bytes stay unset unless given.
  if (j.contains("steps")) s.steps = j["steps"].get<std::vector<std::string>>();
  s.error = j.value("error", s.error);
  if (j.contains("result_count")) s.result_count = j["result_count"].get<int>();
  s.width = j.value("width", s.width);
  s.height = j.value("height", s.height);
  s.content_type = j.value("content_type", s.content_type);
  if (j.contains("result_bytes")) s.result_bytes = j["result_bytes"].get<std::string>();
  s.chunked = j.value("chunked", false);
  return s;
}

// ---- uploads --------------------------------------------------------------------

std::string FakeUploads::create(std::int64_t total_size, const std::string& filename) {
  std::lock_guard lk(mu_);
  ++counter_;
  // Odd counts give "up-1" and "up-3"; even counts give "up/2" and "up/4". Every second id
  // therefore needs percent-encoding in a path.
  std::string id = (counter_ % 2 == 0 ? "up/" : "up-") + std::to_string(counter_);
  uploads_[id] = Upload{total_size, filename, {}};
  return id;
}

bool FakeUploads::put_chunk(const std::string& upload_id, std::int64_t index, std::string bytes) {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return false;
  // A chunk sent again for the same index replaces the earlier bytes. Neither total_size nor the
  // index range is checked.
  it->second.chunks[index] = std::move(bytes);
  return true;
}

bool FakeUploads::exists(const std::string& upload_id) const {
  std::lock_guard lk(mu_);
  return uploads_.count(upload_id) > 0;
}

std::optional<std::string> FakeUploads::assembled(const std::string& upload_id) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return std::nullopt;
  std::string out;
  // The map keeps chunks in ascending index order, so chunks put as 2, 0, 1 still assemble as 0,
  // 1, 2. Gaps between indexes are not noticed.
  for (const auto& [index, bytes] : it->second.chunks) out += bytes;
  return out;
}

std::size_t FakeUploads::chunk_count(const std::string& upload_id) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(upload_id);
  // An unknown id and a known upload with no chunks both give 0.
  return it == uploads_.end() ? 0 : it->second.chunks.size();
}

std::vector<std::string> FakeUploads::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, u] : uploads_) out.push_back(id);
  return out;
}

void FakeUploads::clear() {
  std::lock_guard lk(mu_);
  uploads_.clear();
}

// ---- pictures --------------------------------------------------------------------

namespace {

std::uint32_t png_crc(const std::string& data, std::size_t from = 0) {
  // The 256-entry lookup table is built once, on the first call, and reused by every later call.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // The register starts with all bits set, and each byte from position `from` on is folded in
  // through the table. The final value is inverted.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i)
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void png_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length field counts only the data, while the CRC covers the four type bytes plus the data.
// type must point at four characters.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  png_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  png_be32(out, png_crc(typed));
}

}  // namespace

std::string make_fake_png(int width, int height, std::uint32_t seed) {
  std::string raw;
  // Each row is one filter byte plus three bytes per pixel, so a 64x48 picture takes 48 * 193 =
  // 9264 bytes.
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      // Red climbs across the row from seed*53, and green climbs down the columns from seed*97,
      // both wrapping mod 256; blue is flat. max(1, ...) avoids division by zero for a width or
      // height of 1. Example: seed 0, width 64 and x 63 give red 63*255/63 = 255.
      raw += static_cast<char>((seed * 53 + static_cast<std::uint32_t>(x) * 255 / std::max(1, width - 1)) & 0xFF);
      raw += static_cast<char>((seed * 97 + static_cast<std::uint32_t>(y) * 255 / std::max(1, height - 1)) & 0xFF);
      raw += static_cast<char>((seed * 151) & 0xFF);
    }
  }
  // zlib stream of stored blocks.
  std::string z = "\x78\x01";
  std::size_t pos = 0;
  // Stored blocks hold at most 65535 bytes, each with its length and the length's complement
  // written low byte first. A 64x48 picture's 9264 bytes fit in one final block. An empty raw
  // still yields one empty final block because of the do-while.
  do {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // The Adler-32 sums run over the uncompressed bytes modulo 65521 and are appended big-endian as
  // the zlib trailer.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  png_be32(z, (b << 16) | a);

  std::string ihdr;
  png_be32(ihdr, static_cast<std::uint32_t>(width));
  png_be32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  // The output is the fixed PNG signature, then IHDR, one IDAT holding the whole zlib stream, and
  // an empty IEND.
  std::string out = "\x89PNG\r\n\x1a\n";
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", "");
  return out;
}

}  // namespace lumidrel::fakes
