/*
 * Runs a client self-update in steps. check() fetches and verifies the manifest, caches it and
 * reports whether a patch-based update is possible. start() takes a lock file in temp_root and
 * runs run_worker, either inline or on a worker thread. run_worker downloads the delta patch into
 * a fresh private run folder, applies and validates it, then writes the job file. restart() hands
 * that job file to the updater launcher. The recursive mutex mu_ guards progress_, manifest_,
 * ready_job_, worker_running_ and restart_started_, so set_progress may be called while start()
 * already holds it.
 */
#include "client_update/update_service.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "client_update/version.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "platform/update_process.hpp"

namespace lumidrel::client_update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// File names used inside temp_root and inside each run folder; the schema number is written into
// every job file.
constexpr std::string_view LOCK_FILE_NAME = "update.lock";
constexpr std::string_view PATCH_FILE_NAME = "update.xdelta";
constexpr std::string_view CANDIDATE_FILE_NAME = "candidate.exe";
constexpr std::string_view JOB_FILE_NAME = "job.json";
constexpr int JOB_SCHEMA_VERSION = 2;

// The separator goes in only once out is non-empty: {"a","b"} with "; " gives "a; b", and an empty
// vector gives "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Accepts only a whole decimal int after trimming: " 1234\n" gives 1234, while "12ab", an empty
// file or a value beyond int range give nullopt, and the lock is then treated as stale.
std::optional<int> parse_pid(std::string_view text) {
  text = core::trim(text);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return pid;
}

// Only our own user may see into the update folders: the updater takes a job
// only from a run folder that nobody else could have written to.
void make_private_folder(const fs::path& folder) {
  // EEXIST is accepted so an existing folder is reused, but it must then still pass the privacy
  // check below; a new folder gets mode 0700.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
  // Checked even after a successful mkdir, because an existing folder keeps whatever owner and
  // mode it already had.
  if (!platform::is_private_folder(folder, ::getuid()))
    throw std::runtime_error("update folder is not private to this user: " + folder.string());
}

}  // namespace

// A null signal only: the server process has children of its own (the
// upscaler), and a probe that reaps would take their exit status from the
// code that waits for them.
bool is_process_running(int pid) {
  // Ids of 0 or less are refused, because kill with 0 or a negative id signals process groups
  // rather than one process.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // EPERM means the process exists but cannot be signalled by this user, so it still counts as
  // running; ESRCH and any other error count as gone.
  return errno == EPERM;
}

// The trimmed text is parsed only to validate it. Any parse error from load_public_key is replaced
// by one fixed message, and the trimmed text is returned rather than a parsed key.
std::string load_update_public_key(const fs::path& file) {
  std::string text(core::trim(core::read_file(file)));
  try {
    load_public_key(text);
  } catch (const UpdateManifestError&) {
    throw UpdateManifestError("更新公钥格式无效");
  }
  return text;
}

json UpdateProgress::to_json() const {
  return json{{"status", status}, {"stage", stage}, {"progress", progress}, {"downloaded", downloaded},
              {"total", total},   {"error", error}, {"message", message}};
}

UpdateService::UpdateService(UpdateServiceOptions options) : options_(std::move(options)) {
  // A build without a version gets BLANK_VERSION, which is_newer_version ranks below any valid
  // release.
  if (options_.current_version.empty()) options_.current_version = std::string(BLANK_VERSION);
}

UpdateService::~UpdateService() {
  // The destructor waits for a background worker that is still downloading, so destruction blocks
  // until that run ends.
  if (worker_.joinable()) worker_.join();
}

fs::path UpdateService::lock_file() const { return options_.temp_root / LOCK_FILE_NAME; }

UpdateProgress UpdateService::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

// An empty status or stage keeps the old value, but message and error are always replaced. The
// percent only rises: with 40 stored, 30 keeps 40, and 150 is clamped to 100.
void UpdateService::set_progress(const std::string& status, const std::string& stage, std::optional<int> progress,
                                 const std::string& message, const std::string& error) {
  std::lock_guard lock(mu_);
  if (!status.empty()) progress_.status = status;
  if (!stage.empty()) progress_.stage = stage;
  if (progress) progress_.progress = std::max(progress_.progress, std::clamp(*progress, 0, 100));
  progress_.message = message;
  progress_.error = error;
}

std::vector<std::string> UpdateService::preflight_errors() const {
  if (!options_.preflight) return {};
  try {
    // An exception from the preflight callback becomes a single reason, so a failing check blocks
    // the update instead of escaping.
    return options_.preflight();
  } catch (const std::exception& e) {
    return {e.what()};
  }
}

// Prefers the patch keyed by the running version. A patch of size 0 falls through to the full
// package, and the mode "full" makes check() report auto_download_ready as false.
std::pair<std::uint64_t, std::string> UpdateService::package_size(const UpdateManifest& manifest) const {
  auto patch = manifest.patches.find(options_.current_version);
  if (patch != manifest.patches.end() && patch->second.size > 0) return {patch->second.size, "patch"};
  if (manifest.full.size > 0) return {manifest.full.size, "full"};
  return {0, ""};
}

json UpdateService::check() {
  auto manifest = fetch_trusted_manifest(client_, options_.manifest_url, options_.signature_url,
                                         options_.public_key_text, options_.fetch);
  {
    std::lock_guard lock(mu_);
    // Cached so that a later start() works on this same verified manifest instead of fetching it
    // again.
    manifest_ = manifest;
  }
  auto [size, mode] = package_size(manifest);
  json answer{{"current", options_.current_version},
              {"latest", manifest.version},
              {"release_notes", manifest.release_notes},
              {"manual_download_url", options_.manual_download_url},
              {"package_size", size},
              {"update_mode", mode}};
  auto blocked = manifest.blocked_versions.find(options_.current_version);
  // A blocked current version overrides everything else: no update is offered, and the manual
  // download address is given as download_url.
  if (blocked != manifest.blocked_versions.end()) {
    answer["has_update"] = false;
    answer["download_url"] = options_.manual_download_url;
    answer["auto_download_ready"] = false;
    answer["update_blocked"] = true;
    answer["message"] = blocked->second;
    answer["error"] = "update_blocked";
    return answer;
  }
  // is_newer_version throws on an invalid version, and check() lets that exception reach its
  // caller.
  answer["has_update"] = is_newer_version(options_.current_version, manifest.version);
  answer["download_url"] = "";
  // An automatic download needs a patch of nonzero size and no preflight reasons.
  answer["auto_download_ready"] = mode == "patch" && size > 0 && preflight_errors().empty();
  return answer;
}

// The lock file holds the owner's pid. If exclusive creation succeeds, this call owns the lock. If
// the file names a live process, the lock is refused. Otherwise the file is removed as stale and
// creation is tried once more; losing that second race also returns false.
bool UpdateService::acquire_process_lock() {
  // The parent is created first because make_private_folder creates only the last level.
  fs::create_directories(options_.temp_root.parent_path());
  make_private_folder(options_.temp_root);
  auto path = lock_file();
  auto own = std::to_string(::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (core::create_file_exclusive(path, own)) return true;
    if (attempt > 0) return false;
    auto pid = parse_pid(core::try_read_file(path).value_or(""));
    if (pid && is_process_running(*pid)) return false;
    std::error_code ec;
    fs::remove(path, ec);
    // A removal error other than an already-missing file leaves the lock in place and gives up.
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
  }
  return false;
}

void UpdateService::release_process_lock() {
  std::error_code ec;
  fs::remove(lock_file(), ec);
}

json UpdateService::start() {
  // mu_ is held while deciding, so two concurrent start() calls cannot both see worker_running_ as
  // false. While a worker runs, the lock file is not touched and locked stays false, which gives
  // update_in_progress.
  std::unique_lock lock(mu_);
  bool locked = false;
  if (!worker_running_) {
    try {
      locked = acquire_process_lock();
    } catch (const std::exception& e) {
      std::string error = e.what();
      // set_progress locks mu_ again; the recursive mutex allows this while start() holds it.
      set_progress("error", "error", std::nullopt, "更新失败：" + error, error);
      return json{{"started", false}, {"message", "更新失败：" + error}, {"error", error}};
    }
  }
  if (!locked) return json{{"started", false}, {"message", "更新已在进行中"}, {"error", "update_in_progress"}};
  // Clears the previous ready job and the restart flag, so restart() cannot launch a job left over
  // from an earlier run.
  ready_job_.reset();
  restart_started_ = false;
  // Assigned directly rather than through set_progress, because set_progress never lowers the
  // percent.
  progress_ = UpdateProgress{"running", "checking", 0, 0, 0, "", "正在检查更新"};
  // In foreground mode the worker runs on the calling thread with mu_ released, so progress() from
  // other threads is not blocked, and the worker's answer is returned directly.
  if (!options_.background) {
    worker_running_ = true;
    lock.unlock();
    return run_worker_safely();
  }
  // A joinable std::thread must be joined before a new one is assigned to it; assigning to a
  // joinable thread calls std::terminate.
  if (worker_.joinable()) worker_.join();  // a finished earlier run
  worker_running_ = true;
  worker_ = std::thread([this] { run_worker_safely(); });
  pthread_setname_np(worker_.native_handle(), "update-service");
  return json{{"started", true}, {"message", "更新已开始"}};
}

json UpdateService::run_worker_safely() {
  json answer;
  try {
    answer = run_worker();
  } catch (const std::exception& e) {
    std::string error = e.what();
    set_progress("error", "error", std::nullopt, "更新失败：" + error, error);
    answer = json{{"started", false}, {"message", "更新失败：" + error}, {"error", error}};
  }
  // The lock file is removed before worker_running_ is cleared, so once start() sees the flag as
  // false it can take the lock file again.
  release_process_lock();
  std::lock_guard lock(mu_);
  worker_running_ = false;
  return answer;
}

// Puts the error state in progress_ and returns the same message along with both download
// addresses.
json UpdateService::manual_download_required() {
  set_progress("error", "manual_download_required", std::nullopt, std::string(MANUAL_DOWNLOAD_REQUIRED_MESSAGE),
               "manual_download_required");
  return json{{"started", false},
              {"message", MANUAL_DOWNLOAD_REQUIRED_MESSAGE},
              {"error", "manual_download_required"},
              {"download_url", options_.manual_download_url},
              {"manual_download_url", options_.manual_download_url}};
}

json UpdateService::run_worker() {
  set_progress("", "checking", std::nullopt, "正在检查更新", "");
  std::optional<UpdateManifest> manifest;
  {
    std::lock_guard lock(mu_);
    // Copies the manifest cached by check() under the lock; if none is cached, the worker fetches
    // and verifies one itself.
    manifest = manifest_;
  }
  if (!manifest)
    manifest = fetch_trusted_manifest(client_, options_.manifest_url, options_.signature_url, options_.public_key_text,
                                      options_.fetch);
  auto blocked = manifest->blocked_versions.find(options_.current_version);
  if (blocked != manifest->blocked_versions.end()) {
    set_progress("error", "blocked_version", std::nullopt, blocked->second, "update_blocked");
    return json{{"started", false}, {"message", blocked->second}, {"error", "update_blocked"}};
  }
  // A current version equal to or above the manifest's ends the run as idle, not as an error.
  if (!is_newer_version(options_.current_version, manifest->version)) {
    set_progress("idle", "checking", std::nullopt, "当前已是最新版本", "");
    return json{{"started", false}, {"message", "当前已是最新版本"}};
  }
  if (auto errors = preflight_errors(); !errors.empty()) {
    auto text = join(errors, "; ");
    set_progress("error", "preflight_failed", std::nullopt, text, "update_preflight_failed");
    return json{{"started", false}, {"message", text}, {"error", "update_preflight_failed"}};
  }

  // Each run gets a freshly named private folder under temp_root, and write_job uses that name as
  // the job's update_id.
  auto run_folder = options_.temp_root / core::random_hex(16);
  make_private_folder(run_folder);
  // Without the installed executable there is nothing to patch, so the user is sent to the manual
  // download.
  if (!fs::is_regular_file(options_.installed_exe)) return manual_download_required();
  auto installed_sha256 = sha256_file(options_.installed_exe);
  // choose_patch receives both the version and the installed file's SHA-256. An empty result, or a
  // missing apply_patch callback, leads to the manual download.
  auto patch = choose_patch(*manifest, options_.current_version, installed_sha256);
  if (!patch || !options_.apply_patch) return manual_download_required();

  auto candidate = run_folder / CANDIDATE_FILE_NAME;
  try {
    set_progress("", "downloading_patch", 5, "正在下载差分补丁", "");
    // The download options are copied, so the allowed hosts and the progress callback are set for
    // this run only and options_ stays unchanged.
    auto download = options_.download;
    download.allowed_hosts = options_.allowed_hosts;
    download.progress = [this](std::uint64_t written, std::uint64_t total) {
      std::lock_guard lock(mu_);
      progress_.downloaded = written;
      progress_.total = total;
      // The download fills 5% to 40%: with 3 of 12 MB written, 5 + 35*3/12 = 13 (integer
      // division), and max keeps the bar from moving back.
      if (total > 0) progress_.progress = std::max(progress_.progress, 5 + static_cast<int>(35 * written / total));
    };
    auto patch_file = download_artifact(client_, *patch, run_folder / PATCH_FILE_NAME, download).path;
    set_progress("", "applying_patch", 45, "正在应用差分补丁", "");
    options_.apply_patch(options_.installed_exe, patch_file, candidate);
    set_progress("", "verifying", 55, "正在验证新版客户端", "");
    // The candidate is first checked against the patch's expected result hash inside the try, so a
    // bad patch ends in the manual download rather than in an error.
    validate_file(candidate, manifest->full.size, patch->result_sha256, true);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(candidate, ec);
    set_progress("", "patch_failed", 55, std::string(MANUAL_DOWNLOAD_REQUIRED_MESSAGE), e.what());
    return manual_download_required();
  }
  set_progress("", "verifying", 98, "正在验证新版客户端", "");
  // The candidate is validated a second time against the full release hash, outside the try; a
  // mismatch here throws to run_worker_safely and ends as an error.
  validate_file(candidate, manifest->full.size, manifest->full.sha256, true);
  // The job file is written before ready_job_ is set, so restart() only ever sees a job whose file
  // exists.
  auto job = write_job(run_folder, *manifest);
  std::lock_guard lock(mu_);
  ready_job_ = job;
  progress_.status = "ready";
  progress_.stage = "ready_to_restart";
  progress_.progress = 100;
  // Both counters are set to the full size, so the download shows as complete whatever the patch
  // size was.
  progress_.downloaded = progress_.total = manifest->full.size;
  progress_.message = "更新下载完成，请点击“重启完成更新”";
  progress_.error = "";
  return json{{"started", true}, {"message", progress_.message}};
}

fs::path UpdateService::write_job(const fs::path& run_folder, const UpdateManifest& manifest) const {
  // Paths are written as absolute paths so they do not depend on the working directory of whoever
  // reads the job; parent_pid is this process's id.
  auto folder = fs::absolute(run_folder);
  json job{{"job_schema_version", JOB_SCHEMA_VERSION},
           {"update_id", folder.filename().string()},
           {"version", manifest.version},
           {"mode", "replace"},
           {"temp_dir", folder.string()},
           {"installed_exe", fs::absolute(options_.installed_exe).string()},
           {"candidate", (folder / CANDIDATE_FILE_NAME).string()},
           {"parent_pid", ::getpid()},
           {"expected_sha256", manifest.full.sha256}};
  auto target = folder / JOB_FILE_NAME;
  // Serialized without indentation (-1) and written with mode 0600, passing the job.json.tmp path
  // inside the same run folder to the helper.
  core::write_file_atomic_via(target, folder / "job.json.tmp", core::dump_data(job, -1), 0600);
  return target;
}

json UpdateService::restart() {
  fs::path job;
  {
    std::lock_guard lock(mu_);
    // restart_started_ is set under the lock before the launcher runs, so a second restart()
    // during the launch is refused; the launch itself runs without the lock.
    if (restart_started_)
      return json{{"started", false}, {"message", "更新重启已在进行中"}, {"error", "restart_in_progress"}};
    if (progress_.status != "ready" || !ready_job_)
      return json{{"started", false}, {"message", "更新尚未准备完成"}, {"error", "update_not_ready"}};
    job = *ready_job_;
    restart_started_ = true;
    progress_.status = "installing";
    progress_.stage = "waiting_for_exit";
    progress_.error = "";
    progress_.message = "正在安全退出并安装更新";
  }
  try {
    // A missing launcher is treated as a failed launch, so the state is rolled back the same way.
    if (!options_.launch_updater) throw std::runtime_error("no updater launcher");
    options_.launch_updater(job);
  } catch (const std::exception& e) {
    std::string error = e.what();
    std::lock_guard lock(mu_);
    restart_started_ = false;
    progress_.status = "ready";
    progress_.stage = "ready_to_restart";
    progress_.error = error;
    progress_.message = "更新已下载，但重启更新器启动失败";
    return json{{"started", false}, {"message", "重启更新器启动失败"}, {"error", error}};
  }
  return json{{"started", true}, {"message", "正在安全退出并安装更新"}};
}

}  // namespace lumidrel::client_update
