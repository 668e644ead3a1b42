#pragma once
// The desktop side of the page bridge on the main window: the script message
// handler that gives the page `window.JsApi`, the GTK save and folder
// dialogs, the X11 clipboard reader, every download of the web view routed
// through the save dialog, results opened in the system's image viewer, and
// the middle-button poller. Only main_window.cpp includes this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/main_window.hpp"

namespace lumidrel::shell {

class WindowBridge {
 public:
  // Attaches to the view before its page loads; call on the toolkit's thread.
  WindowBridge(GtkWindow* window, WebKitWebView* view, WebKitWebContext* context, const BridgeOptions& options);
  ~WindowBridge();
  WindowBridge(const WindowBridge&) = delete;
  WindowBridge& operator=(const WindowBridge&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumidrel::shell
