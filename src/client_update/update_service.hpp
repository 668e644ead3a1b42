#pragma once
// The client side of a self-update, one per server process: it checks the
// signed manifest, downloads and applies a delta patch on a worker thread
// while the page polls its progress, validates the patched executable, writes
// the updater's job file and, only when the user asks to restart, hands over
// to the updater. The update server keeps only delta patches; an installation
// without a matching one is told to fetch a new installer by hand.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_update/download.hpp"
#include "client_update/manifest.hpp"
#include "client_update/trusted_fetch.hpp"
#include "net/http_client.hpp"

namespace lumidrel::client_update {

inline constexpr std::string_view MANUAL_DOWNLOAD_REQUIRED_MESSAGE =
    "您的软件版本过低，已不支持在线更新，请下载最新版安装包重新安装。";

struct UpdateProgress {
  std::string status = "idle";  // idle, running, error, ready, installing
  std::string stage = "idle";
  int progress = 0;  // 0-100, never lower within a run
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string error;
  std::string message;
  nlohmann::json to_json() const;
};

struct UpdateServiceOptions {
  std::string current_version;
  std::filesystem::path installed_exe;
  std::string manifest_url;
  std::string signature_url;
  std::string public_key_text;
  std::vector<std::string> allowed_hosts;
  // The private per-user folder every run folder and the process lock live in.
  std::filesystem::path temp_root;
  std::string manual_download_url;
  // Starts the updater on a ready job file; throws on failure.
  std::function<void(const std::filesystem::path& job_file)> launch_updater;
  // Installed executable, patch, candidate; absent: no patch can be applied.
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&)>
      apply_patch;
  // Reasons the installation cannot be replaced now; absent means none.
  std::function<std::vector<std::string>()> preflight;
  bool background = true;
  // Time limits, retries and (tests only) extra certificate authorities.
  FetchPolicy fetch;
  DownloadOptions download;
};

class UpdateService {
 public:
  explicit UpdateService(UpdateServiceOptions options);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Fetches and verifies the manifest every time; failures propagate.
  nlohmann::json check();
  nlohmann::json start();
  UpdateProgress progress() const;
  nlohmann::json restart();

  // The process lock file in the temporary root.
  std::filesystem::path lock_file() const;

 private:
  nlohmann::json run_worker_safely();
  nlohmann::json run_worker();
  nlohmann::json manual_download_required();
  void set_progress(const std::string& status, const std::string& stage, std::optional<int> progress,
                    const std::string& message, const std::string& error);
  bool acquire_process_lock();
  void release_process_lock();
  std::vector<std::string> preflight_errors() const;
  std::pair<std::uint64_t, std::string> package_size(const UpdateManifest& manifest) const;
  std::filesystem::path write_job(const std::filesystem::path& run_folder, const UpdateManifest& manifest) const;

  UpdateServiceOptions options_;
  net::HttpClient client_;
  mutable std::recursive_mutex mu_;
  UpdateProgress progress_;
  std::optional<UpdateManifest> manifest_;
  std::thread worker_;
  bool worker_running_ = false;
  std::optional<std::filesystem::path> ready_job_;
  bool restart_started_ = false;
};

// The key text of "update_public_key.txt": ASCII, trimmed, strict Base64 of
// exactly 32 bytes. Throws UpdateManifestError("更新公钥格式无效") otherwise
// (a missing file throws std::system_error).
std::string load_update_public_key(const std::filesystem::path& file);

// Whether a process with this id runs (ids of 0 or less never do).
bool is_process_running(int pid);

}  // namespace lumidrel::client_update
