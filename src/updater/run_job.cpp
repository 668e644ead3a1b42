/*
 * Runs one validated job. run_job waits for the client to exit and checks that the target folder
 * can be written. When it cannot, it asks pkexec to rerun the updater elevated; otherwise it
 * copies the candidate into the alternate folder or builds an UpdateTransaction and hands it to
 * the engine with launch callbacks. Each outcome goes to a status file and to a JSON-lines log in
 * the run folder, with secrets redacted by safe_message. Dependencies bundle the waits, launches,
 * elevation and engine call; real_dependencies builds the live ones and, when running as root,
 * launches as the invoking user.
 */
#include "updater/run_job.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "platform/process_info.hpp"
#include "platform/update_process.hpp"

namespace lumidrel::updater {

namespace {

using nlohmann::json;
namespace ue = update_engine;

// Formats UTC time in ISO 8601 and adds microseconds only when they are non-zero: a whole second
// ends "T12:00:00+00:00", and 250 microseconds past it give "T12:00:00.000250+00:00".
std::string utc_now_iso() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "+00:00";
}

class Reporter {
 public:
  Reporter(const UpdateJob& job) : job_(job) {}

  // The status file is replaced through a fixed temporary name that is removed first; a write
  // failure is only printed on stderr and never stops the update.
  void status(const std::string& status, const std::string& message) {
    json j = {{"update_id", job_.update_id},
              {"version", job_.version},
              {"status", status},
              {"message", safe_message(message)}};
    auto target = job_.temp_dir / "updater-status.json";
    auto temporary = job_.temp_dir / ".updater-status.json.tmp";
    std::error_code ec;
    fs::remove(temporary, ec);
    try {
      core::write_file_atomic_via(target, temporary, core::dump_data(j, -1));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[更新] status file not written: %s\n", e.what());
    }
  }

  // Fields named like credentials are dropped, non-string values are dumped to text, and every
  // value passes through safe_message; a failed append only prints on stderr.
  void log(const std::string& event, const json& fields = json::object()) {
    json line = {{"time", utc_now_iso()}, {"event", event}};
    for (const auto& item : fields.items()) {
      const auto& name = item.key();
      if (name == "url" || name == "token" || name == "secret" || name == "password" || name == "private_key") continue;
      line[name] = safe_message(item.value().is_string() ? item.value().get<std::string>() : item.value().dump());
    }
    try {
      core::append_to_file(job_.temp_dir / "updater.log", core::dump_data(line, -1) + "\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[更新] log not written: %s\n", e.what());
    }
  }

 private:
  // Holds a reference, so the Reporter must not outlive the job it was built from; in run_job both
  // are locals of the same scope.
  const UpdateJob& job_;
};

// Creates the folder if needed, then probes by creating a uniquely named file with O_EXCL and
// deleting it; any failed open, whether denied or for a missing folder, means not writable.
bool default_is_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto probe = folder / (".updater-write-test-" + core::random_hex(8));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  fs::remove(probe, ec);
  return true;
}

// Copies the candidate into the alternate folder under a temporary name of
// its own, checks the copy's digest, and renames it into place.
void copy_alternate(const UpdateJob& job, const Dependencies& deps) {
  auto destination = *job.alternate_dir / job.installed_exe.filename();
  auto temporary = *job.alternate_dir / ("." + job.installed_exe.filename().string() + "." + job.update_id + ".tmp");
  try {
    // A leftover temporary from an earlier run with the same id makes this copy throw rather than
    // be reused.
    fs::copy_file(job.candidate, temporary);  // fails when the name is taken
    platform::fsync_file(temporary);
    // The digest is taken from the synced copy rather than the source, so the file renamed into
    // place is the one that matched; on a mismatch or any error, the catch removes the temporary
    // and rethrows.
    auto digest = core::sha256_file_hex(temporary);
    if (digest != job.expected_sha256)
      throw ue::ReplacementFailed("candidate SHA256 mismatch: expected " + job.expected_sha256 + ", got " + digest);
    fs::permissions(temporary, fs::perms(0755), fs::perm_options::replace);
    // The rename replaces any earlier file at the destination in one step, and the folder sync
    // makes the new name durable before the launch.
    fs::rename(temporary, destination);
    platform::fsync_directory(*job.alternate_dir);
  } catch (...) {
    std::error_code ec;
    fs::remove(temporary, ec);
    throw;
  }
  deps.launch(destination, {});
}

}  // namespace

// Copies the text while watching for '='; when the text before it ends in token, password, secret,
// signature or key, in any case, the value up to the next '&' or whitespace becomes "[redacted]":
// "url?apiKey=abc&x=1" turns into "url?apiKey=[redacted]&x=1". Invalid UTF-8 is then replaced and
// the result is cut to 1000.
std::string safe_message(std::string_view text) {
  static const std::string_view WORDS[] = {"token", "password", "secret", "signature", "key"};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    out += c;
    ++i;
    if (c != '=') continue;
    auto before = core::to_lower_ascii(std::string_view(out).substr(0, out.size() - 1));
    bool secret = std::any_of(std::begin(WORDS), std::end(WORDS), [&](std::string_view w) {
      return before.size() >= w.size() && before.compare(before.size() - w.size(), w.size(), w) == 0;
    });
    if (!secret) continue;
    std::size_t end = i;
    while (end < text.size() && text[end] != '&' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    out += "[redacted]";
    i = end;
  }
  return core::utf8_truncate(core::utf8_replace_invalid(out), 1000);
}

// Accepts only NAME=value with a name from CLIENT_ENV_NAMES, at most 4096 bytes in all and no
// control characters; an empty value passes.
bool is_client_env_entry(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos || entry.size() > 4096) return false;
  auto name = entry.substr(0, eq);
  if (std::find(std::begin(CLIENT_ENV_NAMES), std::end(CLIENT_ENV_NAMES), name) == std::end(CLIENT_ENV_NAMES))
    return false;
  return std::none_of(entry.begin(), entry.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

Dependencies real_dependencies(bool elevated, const std::map<std::string, std::string>& client_env) {
  Dependencies d;
  // Throws ReplacementFailed when the pid is still running after the time limit.
  d.wait_for_parent = [](int pid, ue::Seconds timeout) {
    if (!platform::wait_process_exit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(timeout)))
      throw ue::ReplacementFailed("parent process " + std::to_string(pid) + " did not exit");
  };
  d.is_writable = default_is_writable;
  // Returns pkexec's exit code, or -1 when no executable pkexec is found on PATH (or on
  // "/usr/bin:/bin" when PATH is unset) or running it throws; empty PATH entries are skipped.
  d.elevate = [](const fs::path& job_path, const std::string& expected_sha256) {
    // pkexec is looked up on PATH; it runs our own executable (an absolute
    // path, as it requires) with the job and the digest it may install.
    std::string pkexec;
    for (auto dir : core::split(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", ':')) {
      if (dir.empty()) continue;
      auto candidate = fs::path(dir) / "pkexec";
      if (::access(candidate.c_str(), X_OK) == 0) {
        pkexec = candidate.string();
        break;
      }
    }
    if (pkexec.empty()) return -1;
    std::vector<std::string> args = {platform::executable_path().string(),
                                     "--job",
                                     job_path.string(),
                                     "--elevated",
                                     "--expected-sha256",
                                     expected_sha256};
    // Client variables this process holds travel as arguments, filtered by the same check main
    // applies when it reads them back.
    for (auto name : CLIENT_ENV_NAMES) {
      const char* value = std::getenv(std::string(name).c_str());
      if (!value) continue;
      auto entry = std::string(name) + "=" + value;
      if (!is_client_env_entry(entry)) continue;
      args.push_back("--client-env");
      args.push_back(entry);
    }
    try {
      return platform::run_and_wait(pkexec, args);
    } catch (const std::exception&) {
      return -1;
    }
  };
  std::optional<platform::UserIdentity> as_user;
  std::map<std::string, std::string> env;
  // Only a copy started with --elevated that really runs as root launches clients as the invoking
  // user, with the forwarded variables plus HOME, USER and LOGNAME from that user's password
  // entry; otherwise launches keep the current identity and add no environment.
  if (elevated && ::geteuid() == 0) {
    as_user = platform::invoking_user();
    env = client_env;
    if (passwd* pw = ::getpwuid(as_user->uid)) {
      env["HOME"] = pw->pw_dir;
      env["USER"] = env["LOGNAME"] = pw->pw_name;
    }
  }
  // Captured by value, so the identity and environment stay valid after real_dependencies returns.
  d.launch = [as_user, env](const fs::path& exe, const std::vector<std::string>& args) {
    return platform::launch_detached(exe, args, as_user, env);
  };
  d.terminate_process = [](int pid) { platform::terminate_process(pid); };
  d.run_replacement = [](ue::UpdateTransaction& t, ue::ProcessCallbacks cb) { ue::run_replacement(t, std::move(cb)); };
  return d;
}

int run_job(const fs::path& job_path, bool elevated, const std::optional<std::string>& elevated_sha256,
            const Dependencies& deps) {
  auto job = load_job(job_path, platform::invoking_user().uid);
  Reporter report(job);
  report.log("started", {{"update_id", job.update_id}, {"version", job.version}});

  // These flags let the catch decide whether to restart the old client: parent_gone confirms that
  // the client has ended, and old_started and new_started prevent a second launch.
  bool old_started = false, new_started = false, parent_gone = false;
  auto launch_old = [&](const fs::path& exe) {
    old_started = true;
    deps.launch(exe, {"--rollback-notice"});
  };
  try {
    // The elevated copy installs only what the user was asked to allow.
    if (elevated && (!elevated_sha256 || core::to_lower_ascii(*elevated_sha256) != job.expected_sha256))
      throw ue::ReplacementFailed("expected_sha256 does not match the elevated request");
    // A parent pid of 0 skips the wait; a failed wait throws before parent_gone is set, so the
    // catch does not start another client while the first may still be running.
    if (job.parent_pid != 0) deps.wait_for_parent(job.parent_pid, job.parent_timeout);
    parent_gone = true;
    auto target = job.mode == "alternate" ? *job.alternate_dir : job.installed_exe.parent_path();
    if (!deps.is_writable(target)) {
      if (!elevated) {
        report.status("elevation_requested", "");
        report.log("elevation_requested");
        int code = deps.elevate(job_path, job.expected_sha256);
        // Dismissal and refusal are told apart by pkexec's exit code, and a negative code is this
        // program's own failure to find or run pkexec.
        if (code == PKEXEC_DISMISSED) {
          report.status("cancelled", "UAC request was cancelled");
          report.log("cancelled", {{"reason", "uac_cancelled"}});
          // The client ended for this update; nothing changed, so it comes back.
          launch_old(job.installed_exe);
          return EXIT_CANCELLED;
        }
        if (code < 0 || code == PKEXEC_NOT_AUTHORISED) {
          report.status("failed", "elevation failed with code " + std::to_string(code));
          report.log("failed", {{"reason", "elevation_failed"}, {"code", std::to_string(code)}});
          // The client has ended and nothing was changed: start it again.
          launch_old(job.installed_exe);
          return EXIT_FAILED;
        }
        // The elevated copy ran the job and wrote its own status.
        return code == EXIT_OK ? EXIT_OK : EXIT_FAILED;
      }
      report.status("failed", "target directory is not writable");
      report.log("failed", {{"reason", "target_not_writable"}});
      launch_old(job.installed_exe);
      return EXIT_FAILED;
    }
    if (job.mode == "alternate") {
      copy_alternate(job, deps);
    } else {
      ue::UpdateTransaction t;
      t.update_id = job.update_id;
      t.version = job.version;
      t.installed_exe = job.installed_exe;
      t.candidate = job.candidate;
      // The backup sits beside the installed file and carries the id, e.g. "lumidrel.r42.backup"
      // for id "r42", so renames between the two stay within one folder.
      t.backup =
          job.installed_exe.parent_path() / (job.installed_exe.filename().string() + "." + job.update_id + ".backup");
      t.state_file = job.temp_dir / "transaction.json";
      t.health_file = job.temp_dir / "healthy.json";
      t.health_timeout = job.health_timeout;
      t.parent_timeout = job.parent_timeout;
      t.expected_candidate_sha256 = job.expected_sha256;
      ue::ProcessCallbacks cb;
      // Setting new_started before the launch means that a failure from here on is left to the
      // engine's rollback instead of the catch starting the old client.
      cb.launch_new = [&](const fs::path& exe, const std::string& id, const std::string& version,
                          const fs::path& health) -> std::optional<int> {
        new_started = true;
        return deps.launch(exe, {"--post-update", id, "--expected-version", version, "--health-file", health.string()});
      };
      cb.launch_old = launch_old;
      // is_process_running and on_persisted stay empty, so the engine uses its default probe.
      cb.terminate_process = deps.terminate_process;
      deps.run_replacement(t, cb);
    }
  } catch (const std::exception& e) {
    std::string text = e.what();
    report.status("failed", text);
    report.log("failed", {{"reason", text}});
    // A failure that left the old client in place and nothing running must
    // not leave the user without a client: start it with the notice.
    if (parent_gone && !old_started && !new_started && job.mode == "replace") {
      std::error_code ec;
      if (fs::exists(job.installed_exe, ec)) {
        try {
          launch_old(job.installed_exe);
        } catch (const std::exception& start) {
          report.log("failed", {{"reason", std::string("could not start the installed client: ") + start.what()}});
        }
      }
    }
    return EXIT_FAILED;
  }
  report.status("complete", "");
  report.log("complete");
  return EXIT_OK;
}

}  // namespace lumidrel::updater
