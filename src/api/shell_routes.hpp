#pragma once
// The page itself and the routes the page needs before anything else:
// "/", "/api/status", "/api/tools", "/api/tutorial" and the static assets.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace lumidrel::api {

class ApiApp;

// Looks up an account's status in the local accounts table; nullopt when the
// account has no row.
using AccountStatusLookup = std::function<std::optional<std::string>(const std::string& account)>;

struct ShellDeps {
  const config::Paths& paths;
  const config::Settings& settings;
  AccountStatusLookup account_status;
};

void register_shell_routes(ApiApp& app, ShellDeps deps);

// The asset stamp appended to script and style addresses: the newest
// modification time, in whole seconds, of the page's main assets; "0" when none.
std::string static_asset_version(const std::filesystem::path& static_dir);

// Replaces {{ name }} placeholders with HTML-escaped values; unknown names
// become empty text.
std::string render_template(const std::string& source, const std::map<std::string, std::string>& values);

// Candidate tutorial files, in the order they are tried, duplicates removed.
std::vector<std::filesystem::path> tutorial_candidates(const config::Paths& paths, const config::Settings& settings);
// Decodes tutorial bytes: UTF-8 (BOM removed), UTF-8, GBK, GB18030, then UTF-8
// with replacement characters.
std::string decode_tutorial_text(const std::string& bytes);

}  // namespace lumidrel::api
