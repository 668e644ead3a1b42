#include "api/desktop_routes.hpp"

#include <unistd.h>

#include "api/frame/frame.hpp"
#include "core/text.hpp"
#include "desktop/client_settings.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;

namespace {

json path_list(const std::vector<fs::path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The settings view: the stored overrides, what is in effect, and what a
// fresh search finds (stored as the caches, so the next open needs no search).
json settings_view(const DesktopDeps& deps) {
  const json stored = desktop::load_client_settings(deps.settings_path);
  const auto photoshop = desktop::detect_photoshop_paths(deps.editors.places());
  const auto corel = desktop::detect_corel_paths(deps.editors.places());
  json cache_patch = json::object();
  if (!photoshop.empty()) cache_patch["photoshop_path_cache"] = photoshop.front().string();
  if (!corel.empty()) cache_patch["corel_path_cache"] = corel.front().string();
  if (!cache_patch.empty()) {
    try {
      desktop::save_client_settings(deps.settings_path, cache_patch);
    } catch (const std::exception&) {
      // Only a cache: the view is complete without it.
    }
  }
  json view = {{"success", true}};
  auto add = [&](const char* key, const std::vector<fs::path>& detected) {
    const std::string explicit_path = stored.value(key, "");
    std::error_code ec;
    view[key] = explicit_path;
    view[std::string(key) + "_effective"] = !explicit_path.empty() ? explicit_path
                                            : detected.empty()     ? std::string()
                                                                   : detected.front().string();
    view[std::string(key) + "_exists"] = !explicit_path.empty() && fs::is_regular_file(explicit_path, ec);
  };
  add("photoshop_path", photoshop);
  add("corel_path", corel);
  view["detected_photoshop_paths"] = path_list(photoshop);
  view["detected_corel_paths"] = path_list(corel);
  return view;
}

// An editor override as the user typed or pasted it: trimmed, then without
// the double quotes a copied Windows-style path brings along.
std::string cleaned_path(const json& value) {
  std::string text(core::trim(value.is_string() ? value.get<std::string>() : std::string()));
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  else {
    while (!text.empty() && text.front() == '"') text.erase(0, 1);
    while (!text.empty() && text.back() == '"') text.pop_back();
  }
  return text;
}

// An override must be something we can start: a regular file that is
// executable, or a Windows program (.exe) that starts through wine.
void check_startable(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw core::InvalidValueError("该路径不存在：" + path);
  const bool windows_program = core::to_lower_ascii(fs::path(path).extension().string()) == ".exe";
  if (!windows_program && ::access(path.c_str(), X_OK) != 0)
    throw core::InvalidValueError("该文件不是可启动的程序：" + path);
}

}  // namespace

void register_desktop_routes(ApiApp& app, DesktopDeps deps) {
  auto shared = std::make_shared<DesktopDeps>(std::move(deps));
  const Guard login = app.require_login();
  app.add_routes({
      {{"GET"},
       "/api/settings",
       {login},
       [shared](RequestContext& ctx) { reply_json(ctx.res, 200, settings_view(*shared)); }},
      {{"POST"},
       "/api/settings",
       {login},
       [shared](RequestContext& ctx) {
         const auto body = ctx.json_lenient();
         if (!body || !body->is_object()) throw core::InvalidValueError("请求数据无效");
         json patch = json::object();
         for (const char* key : {"photoshop_path", "corel_path"}) {
           if (!body->contains(key)) continue;
           const std::string path = cleaned_path((*body)[key]);
           if (!path.empty()) check_startable(path);
           patch[key] = path;
         }
         try {
           desktop::save_client_settings(shared->settings_path, patch);
         } catch (const std::exception& e) {
           throw core::AppError(core::ErrorKind::Internal, std::string("设置保存失败：") + e.what());
         }
         shared->editors.invalidate_photoshop_cache();
         shared->editors.invalidate_corel_cache();
         reply_json(ctx.res, 200, settings_view(*shared));
       }},
  });
}

}  // namespace lumidrel::api
