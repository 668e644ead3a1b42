/*
 * Turns the job file's text into an UpdateJob and refuses anything unexpected with
 * JobValidationError. load_job bounds the file size and reads the file. parse_job bounds size and
 * nesting, requires exactly the known fields, and checks each value: the id's characters, a strict
 * version, the mode, absolute resolved paths, the digest and the timeouts. The paths are then
 * checked against each other by their components: the job file must sit directly in temp_dir, the
 * candidate inside it, temp_dir directly in the updater root, and the installed file must carry
 * the client's name. Folder privacy is checked only when an owner uid is given.
 */
#include "updater/job.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "client_update/manifest.hpp"
#include "client_update/version.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "platform/update_process.hpp"

namespace lumidrel::updater {

namespace {

using nlohmann::json;

// Every refusal goes through here, so each validation failure reaches the caller as
// JobValidationError, which main reports as an invalid job.
[[noreturn]] void refuse(const std::string& message) { throw JobValidationError(message); }

// Accepts 1 to 128 characters from ASCII letters, digits, '.', '_' and '-', starting with a letter
// or digit; "r42.b-1" passes, while ".x" and "a/b" fail, so the id can neither start with a dot
// nor add a separator when it is put into the backup and temporary file names.
bool valid_update_id(const std::string& id) {
  if (id.empty() || id.size() > 128 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Resolved as far as the path exists: links followed, "." and ".." gone.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  // When resolution fails, it falls back to a purely lexical cleanup, so "/a/b/../c" still becomes
  // "/a/c", though links are then not followed.
  return ec ? p.lexically_normal() : r;
}

// Compares whole components, not characters, so "/tmp/run" contains "/tmp/run/x" but not
// "/tmp/runner"; a path equal to the parent counts as inside it.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

// Missing, non-string or empty values are refused, as are relative paths and strings holding a NUL
// byte; the result is resolved so the later containment checks compare resolved locations.
fs::path absolute_path(const json& job, const char* field) {
  auto it = job.find(field);
  if (it == job.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    refuse(std::string(field) + " must be a non-empty absolute path");
  fs::path p(it->get<std::string>());
  if (!p.is_absolute()) refuse(std::string(field) + " must be absolute");
  if (it->get_ref<const std::string&>().find('\0') != std::string::npos)
    refuse(std::string(field) + " must be absolute");
  return resolved(p);
}

// An absent field defaults to 30 seconds; otherwise the value must be a number above 0 and at most
// 600, so 0 and 601 are refused and 0.5 is accepted.
update_engine::Seconds timeout(const json& job, const char* field) {
  auto it = job.find(field);
  if (it == job.end()) return update_engine::Seconds(30.0);
  if (!it->is_number() || !(it->get<double>() > 0.0) || it->get<double>() > 600.0)
    refuse(std::string(field) + " must be between 0 and 600 seconds");
  return update_engine::Seconds(it->get<double>());
}

}  // namespace

UpdateJob parse_job(std::string_view text, const fs::path& job_path, std::optional<unsigned> owner_uid) {
  if (!job_path.is_absolute()) refuse("job path must be absolute");
  fs::path job_file = resolved(job_path);
  json job;
  try {
    // Size and depth are checked on the raw text before parsing, so an oversized or deeply nested
    // document is never handed to the parser; these errors and parse errors all become one
    // "unreadable" refusal.
    if (text.size() > MAX_JOB_FILE_BYTES)
      throw std::runtime_error("larger than " + std::to_string(MAX_JOB_FILE_BYTES) + " bytes");
    if (core::json_nested_deeper_than(text, 16)) throw std::runtime_error("nested too deeply");
    job = json::parse(text);
  } catch (const std::exception& e) {
    refuse(std::string("job file is unreadable: ") + e.what());
  }
  if (!job.is_object()) refuse("job must be a JSON object");
  // The digest is required in both modes: the updater never trusts the
  // candidate to vouch for itself.
  static const std::set<std::string> REQUIRED = {"candidate",  "expected_sha256", "installed_exe", "mode",
                                                 "parent_pid", "temp_dir",        "update_id",     "version"};
  static const std::set<std::string> OPTIONAL = {"alternate_dir", "parent_timeout", "health_timeout",
                                                 "job_schema_version"};
  // Every required field must be present and any other field is refused; with several unknown
  // fields, the sorted set makes the alphabetically first one the one reported.
  for (const auto& name : REQUIRED)
    if (!job.contains(name)) refuse("missing required field: " + name);
  std::set<std::string> unknown;
  for (const auto& item : job.items())
    if (!REQUIRED.count(item.key()) && !OPTIONAL.count(item.key())) unknown.insert(item.key());
  if (!unknown.empty()) refuse("unknown job field: " + *unknown.begin());

  UpdateJob out;
  if (!job["update_id"].is_string() || !valid_update_id(job["update_id"].get<std::string>()))
    refuse("update_id is invalid");
  out.update_id = job["update_id"].get<std::string>();
  if (!job["version"].is_string() || !client_update::is_valid_version(job["version"].get<std::string>()))
    refuse("version must be strict semantic version");
  out.version = job["version"].get<std::string>();
  // Comparing a JSON value with a string is false for any non-string, so a numeric mode is refused
  // before get<std::string> runs.
  if (job["mode"] != "replace" && job["mode"] != "alternate") refuse("mode must be replace or alternate");
  out.mode = job["mode"].get<std::string>();

  out.temp_dir = absolute_path(job, "temp_dir");
  out.installed_exe = absolute_path(job, "installed_exe");
  out.candidate = absolute_path(job, "candidate");

  // These run on resolved paths, so a candidate that leaves temp_dir through ".." or a link is
  // refused.
  if (!inside(job_file, out.temp_dir)) refuse("job path must be inside temp_dir");
  if (!inside(out.candidate, out.temp_dir)) refuse("candidate must be inside temp_dir");
  if (out.candidate == job_file) refuse("candidate cannot be the job file");
  // The run folder is the job's own folder, one level inside the user's
  // private updater folder: nobody else can have planted anything there.
  if (job_file.parent_path() != out.temp_dir) refuse("temp_dir must be the job file's folder");
  // root is temp_dir's parent, and its name must be the updater root's name, one level above the
  // run folder.
  auto root = out.temp_dir.parent_path();
  if (root.filename() != UPDATER_ROOT_NAME) refuse("temp_dir must be inside the updater folder");
  if (owner_uid &&
      (!platform::is_private_folder(root, *owner_uid) || !platform::is_private_folder(out.temp_dir, *owner_uid)))
    refuse("the updater folder must be private to its user");
  // Only the file name is checked; the folder it lives in is whatever the job names.
  if (out.installed_exe.filename() != CLIENT_EXE_NAME)
    refuse("installed_exe must name the client executable " + std::string(CLIENT_EXE_NAME));

  const auto& pid = job["parent_pid"];
  // Unsigned and signed JSON integers are bounded separately, so values above 0x7fffffff or below
  // zero are refused before narrowing to int; 0 is allowed, and run_job then skips the wait for
  // the parent.
  if (!pid.is_number_integer() ||
      (pid.is_number_unsigned() ? pid.get<std::uint64_t>() > 0x7fffffff
                                : pid.get<std::int64_t>() < 0 || pid.get<std::int64_t>() > 0x7fffffff))
    refuse("parent_pid must be a non-negative integer");
  out.parent_pid = pid.get<int>();
  const auto& digest = job["expected_sha256"];
  if (!digest.is_string() || !client_update::is_sha256_hex(digest.get<std::string>()))
    refuse("expected_sha256 must be a SHA256 hex digest");
  // Lower-casing makes the comparison with the lower-cased elevated digest in run_job independent
  // of the job's letter case.
  out.expected_sha256 = core::to_lower_ascii(digest.get<std::string>());

  auto alternate = job.find("alternate_dir");
  // In alternate mode the folder is required and resolved, and it must be neither the installed
  // executable's folder nor anywhere within temp_dir; in replace mode its mere presence, even as
  // null, is refused.
  if (out.mode == "alternate") {
    if (alternate == job.end() || alternate->is_null()) refuse("alternate_dir is required for alternate mode");
    auto dir = absolute_path(job, "alternate_dir");
    if (dir == out.installed_exe.parent_path()) refuse("alternate_dir must differ from installed directory");
    if (inside(dir, out.temp_dir)) refuse("alternate_dir cannot be inside temp_dir");
    out.alternate_dir = dir;
  } else if (alternate != job.end()) {
    refuse("alternate_dir is only valid in alternate mode");
  }
  out.parent_timeout = timeout(job, "parent_timeout");
  out.health_timeout = timeout(job, "health_timeout");
  return out;
}

// The size comes from the file system before any read, and the owner uid is always passed on, so
// on this path both folders' privacy is always checked.
UpdateJob load_job(const fs::path& job_path, unsigned owner_uid) {
  if (!job_path.is_absolute()) refuse("job path must be absolute");
  std::string text;
  try {
    auto size = fs::file_size(job_path);
    if (size > MAX_JOB_FILE_BYTES)
      throw std::runtime_error("larger than " + std::to_string(MAX_JOB_FILE_BYTES) + " bytes");
    text = core::read_file(job_path);
  } catch (const std::exception& e) {
    refuse(std::string("job file is unreadable: ") + e.what());
  }
  return parse_job(text, job_path, owner_uid);
}

}  // namespace lumidrel::updater
