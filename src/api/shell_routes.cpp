/*
 * Serves the page and the routes it needs first. "/" fills the index.html template with the
 * version, the asset stamp, the nonce and the app name. Static assets are served only from inside
 * the static folder. The status route reports the login and ends a frozen account's session. The
 * tutorial route answers with the first readable candidate file, decoded to UTF-8. One const
 * ShellRoutes value is shared by every handler; it holds references to paths and settings, so
 * those must outlive the registered routes.
 */
#include "api/shell_routes.hpp"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "api/frame/frame.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;

// Stats three fixed assets, skips any that are missing or not regular files, and keeps the largest
// modification second; with main.js at 1700 and style.css at 1800 the stamp is "1800".
std::string static_asset_version(const fs::path& static_dir) {
  std::optional<std::int64_t> newest;
  for (const char* rel : {"js/main.js", "js/img2img-workspace.js", "css/style.css"}) {
    struct stat st {};
    auto p = static_dir / rel;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds are dropped, so two edits within one second give the same stamp.
    std::int64_t secs = st.st_mtim.tv_sec;
    if (!newest || secs > *newest) newest = secs;
  }
  return newest ? std::to_string(*newest) : "0";
}

// Scans for "{{" and then the next "}}". An unclosed "{{" ends the scan, and the rest is copied as
// it is. Inserted values are never scanned again. Example: "a{{ x }}b" with x="1" gives "a1b", and
// without x it gives "ab".
std::string render_template(const std::string& source, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(source.size() + 256);
  std::size_t pos = 0;
  while (true) {
    auto open = source.find("{{", pos);
    if (open == std::string::npos) break;
    auto close = source.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(source, pos, open - pos);
    // The name is trimmed, so "{{ nonce }}" and "{{nonce}}" both match "nonce".
    auto name = std::string(core::trim(std::string_view(source).substr(open + 2, close - open - 2)));
    if (auto it = values.find(name); it != values.end()) out += core::html_escape(it->second);
    pos = close + 2;
  }
  out.append(source, pos, std::string::npos);
  return out;
}

// The settings path comes first only when it came from the environment. Otherwise it is tried
// last, after the resource and base folders.
std::vector<fs::path> tutorial_candidates(const config::Paths& paths, const config::Settings& settings) {
  std::vector<fs::path> raw;
  if (settings.tutorial_from_env) raw.emplace_back(settings.tutorial_file_path);
  raw.push_back(paths.resource_dir / std::string(config::TUTORIAL_FILE_NAME));
  raw.push_back(paths.base_dir / std::string(config::TUTORIAL_FILE_NAME));
  raw.emplace_back(settings.tutorial_file_path);
  std::vector<fs::path> out;
  for (auto& p : raw) {
    if (p.empty()) continue;
    // The path is made absolute against the current working directory and normalized before the
    // duplicate check, so "./x" and "x" count as one file.
    auto abs = fs::absolute(p).lexically_normal();
    bool seen = false;
    for (auto& q : out) seen = seen || q == abs;
    if (!seen) out.push_back(abs);
  }
  return out;
}

namespace {

// Strict conversion to UTF-8; nullopt on any invalid or incomplete sequence.
std::optional<std::string> convert_strict(const std::string& bytes, const char* from) {
  // An encoding name iconv does not know gives nullopt, just like bad input.
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // One input byte never needs more than four UTF-8 bytes, so a single iconv call has room to
  // finish.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* outp = out.data();
  std::size_t out_left = out.size();
  // Invalid or truncated sequences make iconv return -1 or leave input unread, and both cases fall
  // through to nullopt below.
  std::size_t r = iconv(cd, &in, &in_left, &outp, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

std::string decode_tutorial_text(const std::string& bytes) {
  static const std::string bom = "\xEF\xBB\xBF";
  // Valid UTF-8 is returned unchanged apart from a leading BOM; rfind at position 0 only tests the
  // start.
  if (core::is_valid_utf8(bytes)) {
    return bytes.rfind(bom, 0) == 0 ? bytes.substr(bom.size()) : bytes;
  }
  // GB18030 is tried after GBK because it also accepts sequences that GBK rejects.
  for (const char* enc : {"GBK", "GB18030"}) {
    if (auto s = convert_strict(bytes, enc)) return *s;
  }
  return core::utf8_replace_invalid(bytes);
}

namespace {

// The static file for a request path, or nullopt when it is not a regular file
// strictly inside the static folder (links resolved before the check).
std::optional<fs::path> resolve_static(const fs::path& static_dir, const std::string& rel) {
  std::error_code ec;
  auto root = fs::weakly_canonical(static_dir, ec);
  if (ec) return std::nullopt;
  // relative_path drops any leading root, so "/x" is looked up as "x" under the static folder.
  // Links are resolved before the containment check below.
  auto candidate = fs::weakly_canonical(root / fs::path(rel).relative_path(), ec);
  if (ec) return std::nullopt;
  auto r = candidate.lexically_relative(root);
  // A result starting with ".." lies outside the folder. An empty one means no relative path could
  // be formed.
  if (r.empty() || r.native().rfind("..", 0) == 0 || r.is_absolute()) return std::nullopt;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

struct ShellRoutes {
  ShellDeps deps;
  std::string nonce;

  void page(RequestContext& ctx) const {
    std::string source;
    try {
      // The template is read on each request, so edits show without a restart.
      source = core::read_file(deps.paths.templates_dir / "index.html");
    } catch (const std::exception&) {
      throw AppError(ErrorKind::Internal, "页面模板缺失");
    }
    auto html = render_template(source, {{"version", config::version_text(config::VERSION)},
                                         {"static_version", static_asset_version(deps.paths.static_dir)},
                                         {"nonce", nonce},
                                         {"app_name", std::string(config::APP_DISPLAY_NAME)}});
    ctx.res.status = 200;
    // no-store makes the web view fetch the page again, and with it the current asset stamp.
    ctx.res.set_header("Cache-Control", "no-store");
    ctx.res.set_content(html, "text/html; charset=utf-8");
  }

  void static_file(RequestContext& ctx) const {
    auto file = resolve_static(deps.paths.static_dir, ctx.param("filename"));
    if (!file) throw AppError(ErrorKind::NotFound, "文件不存在");
    std::string data;
    try {
      // A read failure after resolving gives the same NotFound as a path outside the folder.
      data = core::read_file(*file);
    } catch (const std::exception&) {
      throw AppError(ErrorKind::NotFound, "文件不存在");
    }
    // Addresses carry the asset stamp, so the web view may revalidate freely.
    ctx.res.set_header("Cache-Control", "no-cache");
    ctx.res.status = 200;
    ctx.res.set_content(std::move(data), core::content_type_for(*file));
  }

  void status(RequestContext& ctx) const {
    // Being logged out is an ordinary 200 answer, not an error.
    if (!ctx.session.logged_in()) return reply_json(ctx.res, 200, {{"verified", false}});
    auto account = ctx.session.user_account();
    std::optional<std::string> account_status;
    // Without a lookup, or for an account with no row, the frozen check is skipped.
    if (deps.account_status) account_status = deps.account_status(account);
    if (account_status && *account_status == "frozen") {
      // The session is cleared before refusing, so the next status call sees a logged-out user.
      ctx.session.clear();
      throw AppError(ErrorKind::Forbidden, "账号已被冻结", {}, {{"verified", false}});
    }
    reply_json(ctx.res, 200, {{"verified", true}, {"user_account", account}});
  }

  static void tools(RequestContext& ctx) { reply_json(ctx.res, 200, config::tools_json()); }

  void tutorial(RequestContext& ctx) const {
    for (const auto& candidate : tutorial_candidates(deps.paths, deps.settings)) {
      std::error_code ec;
      // Candidates that are not regular files are skipped. A read failure on one that is stops the
      // search instead of trying the next.
      if (!fs::is_regular_file(candidate, ec)) continue;
      try {
        auto text = decode_tutorial_text(core::read_file(candidate));
        return reply_json(ctx.res, 200, {{"success", true}, {"content", text}});
      } catch (const std::system_error& e) {
        throw AppError(ErrorKind::Internal, "读取使用教程失败: " + e.code().message(), {}, {{"success", false}});
      } catch (const std::exception& e) {
        throw AppError(ErrorKind::Internal, std::string("读取使用教程失败: ") + e.what(), {}, {{"success", false}});
      }
    }
    throw AppError(ErrorKind::NotFound, "未找到使用教程文件", {}, {{"success", false}});
  }
};

}  // namespace

void register_shell_routes(ApiApp& app, ShellDeps deps) {
  // The nonce is taken once at registration, so every page render uses the same one.
  auto routes = std::make_shared<const ShellRoutes>(ShellRoutes{std::move(deps), app.app_nonce()});
  // Wraps a const member pointer in a handler that keeps the shared routes alive.
  auto bind = [routes](void (ShellRoutes::*fn)(RequestContext&) const) -> Handler {
    return [routes, fn](RequestContext& ctx) { ((*routes).*fn)(ctx); };
  };
  app.add_routes({
      {{"GET"}, "/", {}, bind(&ShellRoutes::page)},
      {{"GET"}, "/static/<path:filename>", {}, bind(&ShellRoutes::static_file)},
      {{"GET"}, "/api/status", {}, bind(&ShellRoutes::status)},
      {{"GET"}, "/api/tools", {}, &ShellRoutes::tools},
      {{"GET"}, "/api/tutorial", {app.require_login()}, bind(&ShellRoutes::tutorial)},
  });
}

}  // namespace lumidrel::api
