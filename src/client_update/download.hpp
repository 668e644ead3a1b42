#pragma once
// Downloading one update file exactly as the signed manifest describes it:
// into "<destination>.part" with resumption by Range, bounded redirects and
// retries, never a byte beyond the announced size, and the size and SHA-256
// (and, for an executable, its ELF structure) checked before the file takes
// its final name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client_update/manifest.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"

namespace lumidrel::client_update {

class DownloadError : public core::AppError {
 public:
  explicit DownloadError(std::string message) : core::AppError(core::ErrorKind::UpstreamFailure, std::move(message)) {}
};
// A downloaded or given file does not match what was announced.
class DownloadValidationError : public DownloadError {
  using DownloadError::DownloadError;
};

struct DownloadResult {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct DownloadOptions {
  std::vector<std::string> allowed_hosts;
  int retries = 3;  // attempts in all; at least 1
  // Called with the bytes written so far and the announced size.
  std::function<void(std::uint64_t written, std::uint64_t total)> progress;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  // The pause after failed attempt n is min(2^(n-1), 4) of this unit.
  std::chrono::milliseconds retry_unit{1000};
  // Certificate authorities trusted besides the system's (tests only).
  std::string extra_ca_file;
};

inline constexpr int MAX_ARTIFACT_REQUESTS = 6;
inline constexpr std::size_t FILE_BLOCK_BYTES = 1048576;

// Throws DownloadError (DownloadValidationError for a file that does not
// match); "Artifact download failed after {n} attempts" once every attempt
// ended on a passing failure.
DownloadResult download_artifact(net::HttpClient& client, const Artifact& artifact,
                                 const std::filesystem::path& destination, const DownloadOptions& options);

// Size, then digest (case ignored), then with require_executable the ELF
// structure. Throws DownloadValidationError.
void validate_file(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256,
                   bool require_executable);

// Throws DownloadValidationError unless the file is a structurally sound
// 64-bit little-endian x86-64 ELF executable or shared object whose header,
// program and section tables and every segment and section lie inside it.
void check_elf_executable(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks. Throws
// std::system_error when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace lumidrel::client_update
