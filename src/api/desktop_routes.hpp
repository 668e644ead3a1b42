#pragma once
// The desktop action routes: the external-editor settings the page shows and
// changes ("/api/settings").
#include <filesystem>

#include "desktop/external_editors.hpp"

namespace lumidrel::api {

class ApiApp;

struct DesktopDeps {
  std::filesystem::path settings_path;  // client_settings.json in the base folder
  desktop::EditorPathCache& editors;
};

void register_desktop_routes(ApiApp& app, DesktopDeps deps);

}  // namespace lumidrel::api
