/*
 * Downloads an update artifact into a sibling ".part" file and moves it to its destination only
 * after its size, SHA-256 and, when asked, executable form have been checked. When a partial file
 * already exists, the download resumes from it with a Range request. download_artifact runs
 * download_once as many times as the options allow. Each attempt checks every URL against the
 * HTTPS and host rules, follows redirects itself up to MAX_ARTIFACT_REQUESTS, and streams the body
 * into the partial file through the request's body sink. Transient statuses and HTTP client errors
 * lead to another attempt after a pause; every other failure ends the download at once.
 */
#include "client_update/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "client_update/trusted_fetch.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::client_update {

namespace fs = std::filesystem;

namespace {

// A failure that another attempt may get past; it never leaves this unit.
class RetryableDownloadError : public DownloadError {
  using DownloadError::DownloadError;
};

// These are request timeout, too many requests and server-side failures; any other non-success
// status ends the download without another attempt.
bool is_transient(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Runs for the first URL and again for every redirect target, so a redirect cannot leave HTTPS or
// the allowed hosts. Hosts compare without regard to ASCII case.
void check_url(std::string_view url, const std::vector<std::string>& allowed_hosts) {
  auto parsed = net::parse_http_url(url);
  if (!parsed || parsed->scheme != "https") throw DownloadError("Artifact URL must use HTTPS");
  if (parsed->has_user) throw DownloadError("Artifact URL must not contain credentials");
  if (parsed->has_fragment) throw DownloadError("Artifact URL must not contain a fragment");
  auto host = core::to_lower_ascii(parsed->host);
  bool allowed = std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                             [&](const std::string& h) { return core::to_lower_ascii(h) == host; });
  if (!allowed) throw DownloadError("Artifact host is not allowed: " + parsed->host);
}

// A decimal number of at most 19 digits, the whole text.
std::optional<std::uint64_t> decimal(std::string_view s) {
  // At most 19 digits keeps the value below 10^19, which fits in a uint64_t, so the accumulation
  // cannot overflow. Empty text, signs and spaces are refused.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Accepts only "bytes start-(total-1)/total", a range running from the partial file's end to the
// artifact's end. For example, resuming at 400 of 1000 needs "bytes 400-999/1000"; a "*" total or
// a shorter range is refused.
bool content_range_matches(std::string_view header, std::uint64_t start, std::uint64_t total) {
  if (header.substr(0, 6) != "bytes ") return false;
  header.remove_prefix(6);
  auto dash = header.find('-');
  auto slash = header.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto s = decimal(header.substr(0, dash));
  auto l = decimal(header.substr(dash + 1, slash - dash - 1));
  auto t = decimal(header.substr(slash + 1));
  return s && l && t && *s == start && *l == total - 1 && *t == total;
}

// A missing or unreadable partial file counts as nothing downloaded yet.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// write may take fewer bytes than offered, so this loops until all are written and retries when a
// signal interrupts it.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write partial file");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

DownloadResult finish(const fs::path& partial, const fs::path& destination, const Artifact& artifact) {
  validate_file(partial, artifact.size, artifact.sha256, artifact.require_pe);
  core::move_file_into_place(partial, destination);
  return {destination, artifact.size, core::to_lower_ascii(artifact.sha256)};
}

DownloadResult download_once(net::HttpClient& client, const Artifact& artifact, const fs::path& destination,
                             const DownloadOptions& options) {
  check_url(artifact.url, options.allowed_hosts);
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  const std::uint64_t expected = artifact.size;
  fs::path partial = destination;
  partial += ".part";

  // A partial file longer than the artifact cannot be resumed and is removed. One of exactly full
  // size is validated first, and only a failed validation restarts from zero. A zero-size artifact
  // skips this step.
  std::uint64_t resume = file_size_or_zero(partial);
  if (resume > expected) {
    fs::remove(partial);
    resume = 0;
  } else if (resume == expected && expected > 0) {
    try {
      return finish(partial, destination, artifact);
    } catch (const DownloadValidationError&) {
      fs::remove(partial);
      resume = 0;
    }
  }

  std::string current = artifact.url;
  // Counts requests within one attempt, redirects included, against MAX_ARTIFACT_REQUESTS.
  for (int request = 1;; ++request) {
    check_url(current, options.allowed_hosts);
    net::HttpRequest req;
    req.url = current;
    req.connect_timeout = options.connect_timeout;
    req.read_timeout = options.read_timeout;
    // Redirects are followed by hand below, so that each Location passes check_url before it is
    // requested.
    req.follow_redirects = false;
    req.extra_ca_file = options.extra_ca_file;
    if (resume > 0) req.header("Range", "bytes=" + std::to_string(resume) + "-");

    std::optional<core::UniqueFd> out;
    std::uint64_t written = 0, required = 0;
    // Opens the partial file once the answer is known to be the body: a 206
    // appends from where we were, a 200 starts over.
    auto begin_body = [&](const net::HttpResponse& head) {
      if (out) return;
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
      if (head.status == 206) {
        auto range = head.headers.find("content-range");
        if (range == head.headers.end() || !content_range_matches(range->second, resume, expected))
          throw DownloadError("Artifact response has invalid Content-Range");
        flags |= O_APPEND;
        written = resume;
        required = expected - resume;
      } else {
        flags |= O_TRUNC;
        written = 0;
        required = expected;
      }
      out.emplace(::open(partial.c_str(), flags, 0644));
      if (!out->valid()) throw std::system_error(errno, std::generic_category(), "open partial file");
    };
    std::uint64_t received = 0;
    req.body_sink = [&](const net::HttpResponse& head, std::string_view piece) {
      // Bodies of redirects and error answers are ignored and never open or touch the partial
      // file.
      if (head.status != 200 && head.status != 206) return;
      begin_body(head);
      if (piece.empty()) return;
      // written includes the resumed bytes, so resuming at 400 and receiving 700 more of a
      // 1000-byte artifact fails here.
      if (written + piece.size() > expected)
        throw DownloadValidationError("Artifact response body length exceeds expected size");
      write_all(out->get(), piece);
      written += piece.size();
      received += piece.size();
      if (options.progress) options.progress(written, expected);
    };
    auto res = client.perform(req);
    if (is_redirect_status(res.status)) {
      auto location = res.headers.find("location");
      if (location == res.headers.end() || location->second.empty())
        throw DownloadError("Artifact redirect has no Location header");
      if (request >= MAX_ARTIFACT_REQUESTS) throw DownloadError("Artifact redirect limit exceeded");
      // A relative Location is resolved against the URL just requested.
      auto next = net::resolve_url(current, location->second);
      if (!next) throw DownloadError("Artifact URL must use HTTPS");
      current = *next;
      continue;
    }
    if (is_transient(res.status))
      throw RetryableDownloadError("Artifact request returned transient HTTP " + std::to_string(res.status));
    if (res.status != 200 && res.status != 206)
      throw DownloadError("Artifact request returned HTTP " + std::to_string(res.status));
    // Covers a 200 or 206 whose body was empty, when the sink may never have opened the file; on a
    // 200 this still truncates the partial file.
    begin_body(res);
    if (::fsync(out->get()) != 0) throw std::system_error(errno, std::generic_category(), "sync partial file");
    // received counts only this response's bytes, and required is what this response had to bring.
    // A short 206 ends the download, while a short 200 gets another attempt, which resumes from
    // the bytes already written.
    if (received != required) {
      const char* text = "Artifact response body length does not match expected length";
      if (res.status == 206) throw DownloadError(text);
      throw RetryableDownloadError(text);
    }
    return finish(partial, destination, artifact);
  }
}

}  // namespace

DownloadResult download_artifact(net::HttpClient& client, const Artifact& artifact, const fs::path& destination,
                                 const DownloadOptions& options) {
  // retries is the total number of attempts, not the number of repeats after the first.
  if (options.retries < 1) throw DownloadError("retries must be at least 1");
  std::string cause;
  for (int attempt = 1; attempt <= options.retries; ++attempt) {
    try {
      return download_once(client, artifact, destination, options);
    } catch (const RetryableDownloadError& e) {
      cause = e.what();
    } catch (const net::HttpError& e) {
      cause = e.what();
    }
    // The pause is retry_unit times 1, 2 and then 4 for every later attempt; no pause follows the
    // last attempt.
    if (attempt < options.retries) std::this_thread::sleep_for(options.retry_unit * std::min(1 << (attempt - 1), 4));
  }
  throw DownloadError("Artifact download failed after " + std::to_string(options.retries) + " attempts: " + cause);
}

std::string sha256_file(const fs::path& path) { return core::sha256_file_hex(path); }

void validate_file(const fs::path& path, std::uint64_t expected_size, std::string_view expected_sha256,
                   bool require_executable) {
  std::error_code ec;
  auto actual = fs::file_size(path, ec);
  // A file whose size cannot be read is reported as 0 bytes.
  if (ec)
    throw DownloadValidationError("Artifact size mismatch: expected " + std::to_string(expected_size) + ", got 0");
  if (actual != expected_size)
    throw DownloadValidationError("Artifact size mismatch: expected " + std::to_string(expected_size) + ", got " +
                                  std::to_string(actual));
  auto digest = sha256_file(path);
  // The expected digest is lowercased before the comparison, so an uppercase hex value in the
  // artifact still matches.
  if (digest != core::to_lower_ascii(expected_sha256))
    throw DownloadValidationError("Artifact SHA-256 mismatch: expected " + std::string(expected_sha256) + ", got " +
                                  digest);
  if (require_executable) check_elf_executable(path);
}

}  // namespace lumidrel::client_update
