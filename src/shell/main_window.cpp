#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <stdexcept>

#include "shell/window_bridge.hpp"

namespace lumidrel::shell {

bool desktop_init(std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "无法打开图形显示（未找到 DISPLAY）";
    return false;
  }
  // A middle click must stay free for the page's panning: no primary-selection
  // paste into the page.
  if (auto* settings = gtk_settings_get_default()) g_object_set(settings, "gtk-enable-primary-paste", FALSE, nullptr);
  return true;
}

void pump_events_until(const std::function<bool()>& done) {
  // A no-op tick wakes the loop regularly so a condition set by another thread
  // is seen even when no event arrives.
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

ScreenSize primary_screen_size() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) throw std::runtime_error("没有可用的显示");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) throw std::runtime_error("没有可用的显示器");
  GdkRectangle geo;
  gdk_monitor_get_geometry(monitor, &geo);
  if (geo.width <= 0 || geo.height <= 0) throw std::runtime_error("显示器尺寸无效");
  return {geo.width, geo.height};
}

struct Splash::Impl {
  GtkWidget* window = nullptr;
  cairo_surface_t* surface = nullptr;
  std::vector<unsigned char> pixels;
  bool drawn = false;
};

std::unique_ptr<Splash> Splash::show(const std::filesystem::path& png) {
  GError* err = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!loaded) {
    std::string msg = err ? err->message : "无法读取图片";
    if (err) g_error_free(err);
    throw std::runtime_error(msg);
  }
  // Normalise to 8-bit RGBA whatever the file holds.
  GdkPixbuf* rgba =
      gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* src = gdk_pixbuf_read_pixels(rgba);
  std::vector<unsigned char> packed(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) std::copy_n(src + y * stride, w * 4, packed.data() + static_cast<std::size_t>(y) * w * 4);
  g_object_unref(rgba);

  auto splash = std::unique_ptr<Splash>(new Splash());
  splash->impl_ = std::make_unique<Impl>();
  auto& impl = *splash->impl_;
  impl.pixels = premultiplied_bgra(packed.data(), static_cast<std::size_t>(w) * h);
  impl.surface = cairo_image_surface_create_for_data(impl.pixels.data(), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo_surface_status(impl.surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("无法创建闪屏图像");

  auto screen = primary_screen_size();
  // A popup window: undecorated, above normal windows, never in the taskbar.
  impl.window = gtk_window_new(GTK_WINDOW_POPUP);
  if (!impl.window) throw std::runtime_error("无法创建闪屏窗口");
  gtk_window_set_title(GTK_WINDOW(impl.window), "Splash");
  gtk_window_set_keep_above(GTK_WINDOW(impl.window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(impl.window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(impl.window), TRUE);
  gtk_widget_set_app_paintable(impl.window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(impl.window)))
    gtk_widget_set_visual(impl.window, visual);
  gtk_window_set_default_size(GTK_WINDOW(impl.window), w, h);
  gtk_window_move(GTK_WINDOW(impl.window), (screen.width - w) / 2, (screen.height - h) / 2);
  g_signal_connect(impl.window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                     auto* im = static_cast<Impl*>(data);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_surface(cr, im->surface, 0, 0);
                     cairo_paint(cr);
                     im->drawn = true;
                     return TRUE;
                   }),
                   &impl);
  gtk_widget_show_all(impl.window);
  return splash;
}

void Splash::wait_until_drawn(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  pump_events_until([&] { return impl_->drawn || std::chrono::steady_clock::now() >= deadline; });
  // The painted frame may still sit in Xlib's output buffer.
  gdk_display_flush(gdk_display_get_default());
}

void Splash::close() {
  if (impl_ && impl_->window) {
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
  }
}

Splash::~Splash() {
  close();
  if (impl_ && impl_->surface) cairo_surface_destroy(impl_->surface);
}

namespace {

std::atomic<bool> g_quit_requested{false};

constexpr const char* BLANK_PAGE = "about:blank";

}  // namespace

void request_quit() { g_quit_requested = true; }

struct MainWindow::Impl {
  WebKitWebsiteDataManager* manager = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  GtkWidget* view = nullptr;
  MainWindowOptions options;
  bool running = false;
  bool page_committed = false;  // a page other than the blank one has committed
  bool first_load_seen = false;
  guint quit_watch = 0;
  std::unique_ptr<WindowBridge> bridge;  // goes before the view it serves
};

MainWindow::MainWindow(const std::filesystem::path& profile_dir) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  // Without the folder WebKit still shows the page; it just keeps nothing.
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  auto data_dir = (profile_dir / "data").string();
  auto cache_dir = (profile_dir / "cache").string();
  im.manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
  im.context = webkit_web_context_new_with_website_data_manager(im.manager);
  auto cookie_file = (profile_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(im.context), cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  im.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  im.view = webkit_web_view_new_with_context(im.context);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(im.view)), FALSE);
  gtk_container_add(GTK_CONTAINER(im.window), im.view);

  g_signal_connect(im.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* st = static_cast<Impl*>(data);
                     if (!st->running || st->first_load_seen) return;
                     // The blank page that started the processes may still end
                     // after the real address was asked for; only a finish that
                     // follows the commit of another page is the page's load
                     // (an error page for an unreachable child commits too).
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       const char* uri = webkit_web_view_get_uri(view);
                       st->page_committed = uri && std::string_view(uri) != BLANK_PAGE;
                     } else if (event == WEBKIT_LOAD_FINISHED && st->page_committed) {
                       st->first_load_seen = true;
                       if (st->options.on_first_load) st->options.on_first_load();
                     }
                   }),
                   impl_.get());
  g_signal_connect(im.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* st = static_cast<Impl*>(data);
                     st->bridge.reset();
                     st->window = nullptr;
                     if (!st->running) return;
                     if (st->options.on_closed) st->options.on_closed();
                     gtk_main_quit();
                   }),
                   impl_.get());

  // A page load is what makes WebKit start its web and network processes.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(im.view), BLANK_PAGE);
}

MainWindow::~MainWindow() {
  // Closed before it was ever shown (a quit during start-up): nothing runs
  // the loop, so no handler may quit it.
  impl_->running = false;
  impl_->bridge.reset();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  g_object_unref(impl_->context);
  g_object_unref(impl_->manager);
}

void MainWindow::run(const MainWindowOptions& options) {
  auto& im = *impl_;
  im.options = options;
  if (g_quit_requested || !im.window) {
    if (options.on_closed) options.on_closed();
    return;
  }
  GtkWindow* window = GTK_WINDOW(im.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (options.position) gtk_window_move(window, options.position->first, options.position->second);

  im.running = true;
  if (options.bridge)
    im.bridge = std::make_unique<WindowBridge>(window, WEBKIT_WEB_VIEW(im.view), im.context, *options.bridge);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(im.view), options.url.c_str());
  gtk_widget_show_all(im.window);
  // Checks for a quit request made from another thread.
  im.quit_watch = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* st = static_cast<Impl*>(data);
        if (!g_quit_requested || !st->window) return G_SOURCE_CONTINUE;
        st->quit_watch = 0;
        gtk_widget_destroy(st->window);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  gtk_main();
  im.running = false;
  if (im.quit_watch) g_source_remove(im.quit_watch);
  im.quit_watch = 0;
}

}  // namespace lumidrel::shell
