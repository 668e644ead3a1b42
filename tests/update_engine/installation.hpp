#pragma once
// A temporary installation with real executables for update tests: small
// shell programs standing in for the old and the new client. Started with
// "--post-update ID --expected-version V --health-file F" the new one writes
// its health record (as the real launcher does once its server answers);
// started with "--rollback-notice" either one notes its version in
// "rollback-notices" beside the installation folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/files.hpp"

namespace lumidrel::testing {

// `notices` is where the rollback notice is noted (default: the
// installation folder's parent). The health record also names the user the
// client runs as ("uid"), which the updater's elevation tests check.
inline std::string client_script(const std::string& version, bool writes_health = true,
                                 const std::string& notices = "$dir/../rollback-notices") {
  std::string health =
      writes_health
          ? "printf '{\"display\":\"%s\",\"healthy\":true,\"uid\":%s,\"update_id\":\"%s\",\"version\":\"%s\"}' "
            "\"$DISPLAY\" \"$(id -u)\" \"$2\" \"$4\" > \"$6.tmp\" && mv \"$6.tmp\" \"$6\"; exit 0"
          : "exec sleep 60";
  return "#!/bin/sh\n# client " + version + "\ndir=$(dirname \"$0\")\ncase \"$1\" in\n  --post-update) " + health +
         ";;\n  --rollback-notice) echo " + version + " >> \"" + notices + "\";;\nesac\nexit 0\n";
}

inline void write_program(const std::filesystem::path& path, const std::string& content, unsigned mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  core::write_file_atomic(path, content, mode);
}

// Whether path is a regular file with an execute bit whose content is one of
// the two versions: the promise an update keeps whatever happens.
inline bool is_working_client(const std::filesystem::path& path, const std::string& a, const std::string& b) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) return false;
  auto content = core::try_read_file(path);
  return content && (*content == a || *content == b);
}

}  // namespace lumidrel::testing
