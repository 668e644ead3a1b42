// The launcher in a real X session (Xvfb), with its real server child and web view.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "fakes/fake_admin_server.hpp"
#include "fakes/loopback_server.hpp"
#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/server_process.hpp"

// Xlib's macros (None, Bool, ...) would break the headers above, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace lumidrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Ends the running Xvfb from exit(), which Xlib's fatal I/O error handler
// calls past every destructor.
pid_t g_xvfb_pid = 0;

void kill_xvfb_at_exit() {
  if (g_xvfb_pid <= 0) return;
  // Asked first, so it removes its socket and lock file; killed if it lingers.
  ::kill(g_xvfb_pid, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 300 && !reaped; ++i) {
    reaped = ::waitpid(g_xvfb_pid, nullptr, WNOHANG) != 0;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  if (!reaped) {
    ::kill(g_xvfb_pid, SIGKILL);
    ::waitpid(g_xvfb_pid, nullptr, 0);
  }
  g_xvfb_pid = 0;
}

// One virtual 1920 x 1080 screen for the whole suite. Xvfb picks a free
// display itself and names it on its output, so runs beside ours never race
// us for a display. It ends with us whatever way we end: the destructor
// (after a failed assertion too), exit(), and the parent-death signal for a
// process that is killed outright or crashes.
class Xvfb {
 public:
  Xvfb() {
    proc_ = platform::ChildProcess::spawn({"/usr/bin/setpriv",
                                           {"--pdeathsig", "TERM", "--", "/usr/bin/Xvfb", "-displayfd", "1", "-screen",
                                            "0", "1920x1080x24", "-nolisten", "tcp"},
                                           {}});
    g_xvfb_pid = proc_->pid();
    std::atexit(kill_xvfb_at_exit);
    // Its output is read to the end, so a chatty server never blocks on a full pipe.
    std::promise<std::string> number;
    auto named = number.get_future();
    output_ = std::thread([this, number = std::move(number)]() mutable {
      platform::LineReader r(proc_->output_fd());
      bool found = false;
      while (auto line = r.next_line()) {
        if (!found && !line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
          number.set_value(*line);
          found = true;
        }
      }
      if (!found) number.set_value("");
    });
    if (named.wait_for(30s) != std::future_status::ready || (display_ = named.get()).empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + display_;
    dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) {
      stop();
      throw std::runtime_error("cannot open " + display_);
    }
  }
  ~Xvfb() {
    if (dpy_) XCloseDisplay(dpy_);
    stop();
  }
  const std::string& display() const { return display_; }
  Display* dpy() const { return dpy_; }

 private:
  void stop() {
    proc_->terminate();
    if (!proc_->wait_exit(3s)) {
      proc_->kill();
      proc_->wait_exit(3s);
    }
    if (proc_->poll_exit()) g_xvfb_pid = 0;
    if (output_.joinable()) output_.join();
  }

  std::string display_;
  std::unique_ptr<platform::ChildProcess> proc_;
  std::thread output_;
  Display* dpy_ = nullptr;
};

Xvfb* g_x = nullptr;

// Windows come and go while the test looks at them (the splash closes as the
// main window opens), so a window can vanish between listing and reading it.
// Xlib's default handler would end the whole process for that; here such a
// window is counted as gone, and any other X error fails the test.
std::atomic<unsigned long> g_vanished_windows{0};

int on_x_error(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) {
    ++g_vanished_windows;
    return 0;
  }
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  ADD_FAILURE() << "X error: " << text << " (request " << static_cast<int>(e->request_code) << ")";
  return 0;
}

std::string window_name(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return name;
}

// Top-level windows (children of the root) that are mapped and carry the title;
// one that vanishes while we read it is not among them.
std::vector<Window> find_windows(Display* d, const std::string& title) {
  XSync(d, False);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    auto vanished_before = g_vanished_windows.load();
    XWindowAttributes a;
    bool match =
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && window_name(d, children[i]) == title;
    if (match && g_vanished_windows == vanished_before) out.push_back(children[i]);
  }
  if (children) XFree(children);
  return out;
}

struct Geometry {
  int x, y, w, h;
};

// Nothing when the window has gone.
std::optional<Geometry> geometry_of(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return Geometry{x, y, a.width, a.height};
}

struct Shot {
  double dark_fraction = 0;  // pixels with luma below 60
  double luma_stddev = 0;
};

// Grabs a screen area, saves it as a PNG for people to look at, and measures it.
Shot screenshot(Display* d, Geometry g, const fs::path& png) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), g.x, g.y, static_cast<unsigned>(g.w), static_cast<unsigned>(g.h),
                          AllPlanes, ZPixmap);
  if (!img) throw std::runtime_error("XGetImage failed");
  std::vector<unsigned char> rgb(static_cast<std::size_t>(g.w) * g.h * 3);
  double sum = 0, sum2 = 0;
  std::size_t dark = 0;
  for (int y = 0; y < g.h; ++y) {
    for (int x = 0; x < g.w; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned char r = (p >> 16) & 0xff, gr = (p >> 8) & 0xff, b = p & 0xff;
      auto* o = &rgb[(static_cast<std::size_t>(y) * g.w + x) * 3];
      o[0] = r;
      o[1] = gr;
      o[2] = b;
      double l = 0.299 * r + 0.587 * gr + 0.114 * b;
      sum += l;
      sum2 += l * l;
      if (l < 60) ++dark;
    }
  }
  XDestroyImage(img);
  fs::create_directories(png.parent_path());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, g.w, g.h, g.w * 3, nullptr, nullptr);
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  double n = static_cast<double>(g.w) * g.h;
  return {static_cast<double>(dark) / n, std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n)))};
}

void close_window(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

// Processes whose executable is the given file.
std::vector<pid_t> processes_running(const fs::path& exe) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

std::map<std::string, std::string> environ_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string kv;
  while (std::getline(in, kv, '\0')) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The installed program started as launcher on the virtual screen.
class Launcher {
 public:
  // prepare changes the installed copy before the program starts.
  explicit Launcher(std::map<std::string, std::string> env = {}, int port = 0,
                    const std::function<void(const fs::path&)>& prepare = {}) {
    install_copy(dir_.path());
    if (prepare) prepare(dir_.path());
    port_ = port ? port : free_port();
    env["DISPLAY"] = g_x->display();
    env["LUMIDREL_PORT"] = std::to_string(port_);
    env["XDG_DATA_HOME"] = (dir_.path() / "xdg").string();
    env["NO_AT_BRIDGE"] = "1";
    // Ended with us if we die before the destructor can stop it; its
    // server child follows it.
    proc_ = platform::ChildProcess::spawn(
        {"/usr/bin/setpriv", {"--pdeathsig", "TERM", "--", (dir_.path() / "lumidrel").string()}, env});
    reader_ = std::thread([this] {
      platform::LineReader r(proc_->output_fd());
      while (auto line = r.next_line()) {
        std::lock_guard lk(mu_);
        out_ += *line + "\n";
      }
    });
  }
  ~Launcher() {
    for (pid_t p : processes_running(exe())) ::kill(p, SIGKILL);
    proc_->kill();
    proc_->wait_exit(5s);
    reader_.join();
  }
  fs::path exe() const { return dir_.path() / "lumidrel"; }
  const fs::path& dir() const { return dir_.path(); }
  int port() const { return port_; }
  platform::ChildProcess& proc() { return *proc_; }
  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  bool output_has(const std::string& s) { return output().find(s) != std::string::npos; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<platform::ChildProcess> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

const fs::path kOutputDir = LUMIDREL_TEST_OUTPUT_DIR;

TEST(LauncherDesktop, OpensTheCentredWindowOnTheServedPageAndShutsDownCleanly) {
  Launcher app;
  Display* d = g_x->dpy();
  std::vector<Window> wins;
  ASSERT_TRUE(eventually([&] { return !(wins = find_windows(d, "Quorvane")).empty(); }, 30s)) << app.output();
  ASSERT_EQ(wins.size(), 1u);
  auto found = geometry_of(d, wins[0]);
  ASSERT_TRUE(found) << "the main window closed by itself\n" << app.output();
  auto g = *found;
  EXPECT_EQ(g.x, 260);
  EXPECT_EQ(g.y, 90);
  EXPECT_EQ(g.w, 1400);
  EXPECT_EQ(g.h, 900);

  // The dark page served by the child, not a blank or error view (both light).
  ASSERT_TRUE(eventually([&] { return app.output_has("[窗口] 页面已加载"); }, 30s)) << app.output();
  Shot shot;
  bool page_shown = eventually(
      [&] {
        shot = screenshot(d, g, kOutputDir / "main-window.png");
        return shot.dark_fraction > 0.6 && shot.luma_stddev > 4;
      },
      15s, 500ms);
  EXPECT_TRUE(page_shown) << "dark fraction " << shot.dark_fraction << ", stddev " << shot.luma_stddev << "; see "
                          << (kOutputDir / "main-window.png");

  // Find the server child and its hand-off file; leave a stale file there.
  std::vector<pid_t> procs;
  ASSERT_TRUE(eventually([&] { return (procs = processes_running(app.exe())).size() == 2; }, 5s));
  pid_t child = procs[0] == app.proc().pid() ? procs[1] : procs[0];
  auto env = environ_of(child);
  ASSERT_TRUE(env.count("LUMIDREL_UI_HANDOFF_FILE"));
  EXPECT_EQ(env["LUMIDREL_UI_PARENT_PID"], std::to_string(app.proc().pid()));
  fs::path handoff = env["LUMIDREL_UI_HANDOFF_FILE"];
  EXPECT_TRUE(fs::is_directory(handoff.parent_path()));
  std::ofstream(handoff) << "{}";

  auto t0 = std::chrono::steady_clock::now();
  close_window(d, wins[0]);
  auto status = app.proc().wait_exit(10s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(fs::exists(handoff));
  EXPECT_TRUE(eventually([&] { return processes_running(app.exe()).empty(); }, 2s)) << "no process is left behind";
}

TEST(LauncherDesktop, ChildThatCannotServeLeavesOneDiagnosticAndTheWindowStillOpens) {
  OccupiedPort taken;
  const int port = taken.port();
  Launcher app({{"LUMIDREL_TIME_SCALE", "0.05"}}, port);
  Display* d = g_x->dpy();
  EXPECT_TRUE(eventually([&] { return !find_windows(d, "Quorvane").empty(); }, 30s)) << app.output();
  taken.release();

  auto log = app.dir() / "client_error.log";
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually(
      [&] {
        lines.clear();
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return !lines.empty();
      },
      10s))
      << app.output();
  std::this_thread::sleep_for(1s);  // a second event would have arrived by now
  lines.clear();
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  auto ev = json::parse(lines[0]);
  EXPECT_EQ(ev["event"], "server_child_exited");
  EXPECT_EQ(ev["extra"]["returncode"], 1);
  EXPECT_EQ(ev["extra"]["port"], port);
  auto tail = ev["extra"]["output_tail"].dump();
  EXPECT_NE(tail.find("端口已被占用"), std::string::npos) << tail;
}

// A helper program on the virtual screen, ended (with what it started) when
// the holder goes.
class Helper {
 public:
  Helper(const std::string& program, std::vector<std::string> args) {
    proc_ = platform::ChildProcess::spawn(
        {program, std::move(args), {{"DISPLAY", g_x->display()}}, platform::ChildOutput::merged, true, true, false});
  }
  ~Helper() { proc_->kill_and_reap(); }
  std::optional<int> wait(std::chrono::milliseconds limit) { return proc_->wait_exit(limit); }

 private:
  std::unique_ptr<platform::ChildProcess> proc_;
};

bool try_xdotool(std::vector<std::string> args) {
  Helper run("/usr/bin/xdotool", std::move(args));
  return run.wait(10s) == 0;
}

void xdotool(std::vector<std::string> args) { ASSERT_TRUE(try_xdotool(std::move(args))); }

// Keyboard focus on the window, once it can take it (there is no window
// manager to give it).
bool focus(Window w) {
  return eventually([&] { return try_xdotool({"windowfocus", "--sync", std::to_string(w)}); }, 10s, 100ms);
}

std::string core_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> stored_with_prefix(const fs::path& uploads, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Ctrl+V in the signed-in window imports what the real X clipboard holds: a
// picture offered by another program as image/png arrives as one PNG with its
// pixels (transparency included); a copied list of two pictures and a text
// file brings the two pictures.
TEST(LauncherDesktop, CtrlVImportsTheXClipboardThroughTheBridge) {
  fakes::FakeAdminServer admin;
  ASSERT_TRUE(admin.start());
  admin.add_account("paster", "Paster-Secret-1");
  Launcher app({{"ADMIN_SERVER_URL", admin.url()}});
  Display* d = g_x->dpy();
  std::vector<Window> wins;
  ASSERT_TRUE(eventually([&] { return !(wins = find_windows(d, "Quorvane")).empty(); }, 30s)) << app.output();
  ASSERT_TRUE(eventually([&] { return app.output_has("[窗口] 页面已加载"); }, 30s)) << app.output();
  auto g = geometry_of(d, wins[0]);
  ASSERT_TRUE(g);

  // Signed in by typing, as a user does. The sign-in dialog opens a moment
  // after the page: each attempt clicks into the account field and replaces
  // what it holds, so a retry types over an early one.
  const std::string account_x = std::to_string(g->x + 700), account_y = std::to_string(g->y + 374);
  xdotool({"key", "Escape"});
  int attempts = 0;
  const bool signed_in = eventually(
      [&] {
        ++attempts;
        focus(wins[0]);
        xdotool({"mousemove", account_x, account_y, "click", "1"});
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "20", "paster"});
        xdotool({"key", "Tab"});
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "20", "Paster-Secret-1"});
        xdotool({"key", "Return"});
        return eventually([&] { return !admin.issued_tokens().empty(); }, 4s);
      },
      40s, 100ms);
  // The pointer rests away from the dialog and the pictures afterwards.
  xdotool({"mousemove", std::to_string(g->x + 20), std::to_string(g->y + g->h - 20)});
  if (!signed_in) screenshot(d, *g, kOutputDir / "ctrl-v-sign-in.png");
  ASSERT_TRUE(signed_in) << attempts << " attempts; see " << (kOutputDir / "ctrl-v-sign-in.png") << "\n"
                         << app.output();

  const fs::path uploads = app.dir() / "uploads";
  auto paste_until = [&](const std::string& prefix, std::size_t count) {
    // The workbench opens a moment after the sign-in answer: paste again
    // until the first paste has been taken.
    for (int attempt = 0; attempt < 10; ++attempt) {
      focus(wins[0]);
      xdotool({"key", "ctrl+v"});
      if (eventually([&] { return stored_with_prefix(uploads, prefix).size() >= count; }, 3s)) return true;
    }
    return false;
  };

  // A picture with transparency, as an image program offers it.
  TempDir files;
  const int w = 21, h = 13;
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(picture, 0x20A0F080);  // r=0x20 g=0xA0 b=0xF0 a=0x80
  const fs::path png = files.path() / "copied.png";
  ASSERT_TRUE(gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
  {
    Helper owner("/usr/bin/xclip", {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()});
    ASSERT_TRUE(paste_until("clipboard_", 1)) << app.output();
  }
  auto stored = stored_with_prefix(uploads, "clipboard_");
  ASSERT_GE(stored.size(), 1u);
  GdkPixbuf* back = gdk_pixbuf_new_from_file(stored[0].c_str(), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(gdk_pixbuf_get_width(back), w);
  EXPECT_EQ(gdk_pixbuf_get_height(back), h);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(back));
  const guchar* px = gdk_pixbuf_read_pixels(back) + 5 * gdk_pixbuf_get_rowstride(back) + 7 * 4;
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0x20, 0xA0, 0xF0, 0x80}));
  g_object_unref(back);

  // A copied file list: two pictures and a text file.
  fs::copy_file(png, files.path() / "b photo.png");
  std::ofstream(files.path() / "notes.txt") << "not a picture";
  std::ofstream(files.path() / "list.txt")
      << "file://" << png.string() << "\r\nfile://" << files.path().string() << "/b%20photo.png\r\nfile://"
      << (files.path() / "notes.txt").string() << "\r\n";
  {
    Helper owner("/usr/bin/xclip", {"-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
                                    (files.path() / "list.txt").string()});
    ASSERT_TRUE(paste_until("upload_", 2)) << app.output();
  }
  EXPECT_EQ(stored_with_prefix(uploads, "upload_").size(), 2u);
}

// The save dialog run as a helper of our own executable (the dialog of the
// server's direct download, and the bridge's second kind) driven from the
// keyboard: a typed path is printed for the caller, a cancel prints nothing
// and ends at once.
TEST(LauncherDesktop, SaveDialogHelperAnswersTheTypedPathOrNothingOnCancel) {
  TempDir dir;
  install_copy(dir.path());
  Display* d = g_x->dpy();
  auto run_dialog = [&](const std::vector<std::string>& keys, std::string* output) {
    auto helper = platform::ChildProcess::spawn({dir.path() / "lumidrel",
                                                 {"--save-dialog", "猫_超清放大_4x.png"},
                                                 {{"DISPLAY", g_x->display()}, {"NO_AT_BRIDGE", "1"}},
                                                 platform::ChildOutput::merged,
                                                 true,
                                                 true,
                                                 false});
    std::thread reader([&] {
      platform::LineReader lines(helper->output_fd());
      while (auto line = lines.next_line()) *output += *line;
    });
    std::vector<Window> wins;
    const bool shown = eventually([&] { return !(wins = find_windows(d, "保存结果")).empty(); }, 20s);
    if (shown && focus(wins[0])) {
      for (const auto& k : keys) {
        if (k.starts_with("type:"))
          xdotool({"type", "--delay", "10", k.substr(5)});
        else
          xdotool({"key", k});
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto status = helper->wait_exit(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!status) helper->kill_and_reap();
    reader.join();
    EXPECT_TRUE(shown) << *output;
    EXPECT_LT(took, 5s);
    return status.value_or(-1);
  };

  const fs::path target = dir.path() / "chosen" / "mine.png";
  fs::create_directories(target.parent_path());
  std::string chosen;
  EXPECT_EQ(run_dialog({"ctrl+a", "type:" + target.string(), "Return"}, &chosen), 0);
  EXPECT_EQ(chosen, target.string());

  std::string cancelled;
  EXPECT_EQ(run_dialog({"Escape"}, &cancelled), 0);
  EXPECT_EQ(cancelled, "");
}

// A page of the test's own in place of ours, served by the real child at the
// window's address: it reports to a recorder of the test what the bridge
// answers and which of its functions the launcher calls.
constexpr const char* PROBE_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body style="background:#222">
<script>
const report = (what, body = '') => fetch('http://127.0.0.1:RECORDER/' + what, { method: 'POST', mode: 'no-cors', body });
window._nativePanStart = () => report('pan-start');
window._nativePanStop = () => report('pan-stop');
window.addEventListener('native-saved', (event) => report('native-saved', event.detail.path));
document.addEventListener('keydown', async (event) => {
  if (event.key === 's') {
    try {
      report('saved', JSON.stringify(await window.JsApi.save_file('processed_1.png', { name: 'cat.png' })));
    } catch (err) {
      report('saved', 'error ' + err);
    }
  } else if (event.key === 'd') {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(['plain bytes'], { type: 'application/octet-stream' }));
    link.download = 'unrouted.bin';
    document.body.append(link);
    link.click();
  } else if (event.key === 'p') {
    report('ping');
  }
});
report('ready', typeof window.JsApi);
</script></body></html>)HTML";

// What the probe page reported, in arrival order.
class Recorder {
 public:
  Recorder() {
    auto server = std::make_unique<httplib::Server>();
    server->Post(R"(/([a-z-]+))", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      events_.emplace_back(req.matches[1], req.body);
    });
    if (!loopback_.start(std::move(server))) throw std::runtime_error("recorder cannot listen");
  }
  int port() const { return loopback_.port(); }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::optional<std::string> last(const std::string& what) {
    std::lock_guard lk(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == what) return it->second;
    return std::nullopt;
  }
  int count(const std::string& what) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == what; }));
  }

 private:
  fakes::LoopbackServer loopback_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The main window's own save dialog, driven from the keyboard: the page's
// save lands where the user typed, a cancel answers at once with nothing
// saved, a download the page did not route asks first and the page hears
// where it went; a middle button held for a second calls the page's pan
// start once and its stop once.
TEST(LauncherDesktop, BridgeSavesThroughTheWindowsDialogAndForwardsTheMiddleButton) {
  Recorder recorder;
  Launcher app({}, 0, [&](const fs::path& dir) {
    std::string page = PROBE_PAGE;
    page.replace(page.find("RECORDER"), 8, std::to_string(recorder.port()));
    std::ofstream(dir / "templates" / "index.html", std::ios::trunc) << page;
    fs::create_directories(dir / "uploads");
    fs::copy_file(dir / "static" / "foreground.png", dir / "uploads" / "processed_1.png");
  });
  Display* d = g_x->dpy();
  std::vector<Window> wins;
  ASSERT_TRUE(eventually([&] { return !(wins = find_windows(d, "Quorvane")).empty(); }, 30s)) << app.output();
  ASSERT_TRUE(eventually([&] { return recorder.last("ready").has_value(); }, 30s)) << app.output();
  EXPECT_EQ(recorder.last("ready"), "object") << "the bridge is there before the page's script runs";
  auto g = geometry_of(d, wins[0]);
  ASSERT_TRUE(g);
  xdotool({"mousemove", std::to_string(g->x + g->w / 2), std::to_string(g->y + g->h / 2)});

  // A key for the page, then the keys for the dialog it opens; answers
  // once the dialog has gone.
  auto dialog_then = [&](const std::string& key,
                         const std::vector<std::vector<std::string>>& steps) -> ::testing::AssertionResult {
    if (!focus(wins[0])) return ::testing::AssertionFailure() << "the window took no focus";
    // A click puts the web view's own focus back after a dialog.
    xdotool({"mousemove", std::to_string(g->x + g->w / 2), std::to_string(g->y + g->h / 2), "click", "1"});
    // Without a window manager the first key after a dialog closed can be
    // lost to the focus change; a key the page ignores goes first.
    xdotool({"key", "shift"});
    xdotool({"key", key});
    std::vector<Window> dialogs;
    if (!eventually([&] { return !(dialogs = find_windows(d, "保存结果")).empty(); }, 15s)) {
      screenshot(d, {0, 0, 1920, 1080}, kOutputDir / "bridge-no-dialog.png");
      std::string seen;
      for (const auto& [what, body] : recorder.events()) seen += what + "=" + body + "; ";
      return ::testing::AssertionFailure() << "no dialog after " << key << "; the page reported " << seen;
    }
    if (!focus(dialogs[0])) return ::testing::AssertionFailure() << "the dialog took no focus";
    for (const auto& step : steps) xdotool(step);
    if (!eventually([&] { return find_windows(d, "保存结果").empty(); }, 10s))
      return ::testing::AssertionFailure() << "the dialog stayed";
    return ::testing::AssertionSuccess();
  };

  // Saved where the user typed.
  const fs::path target = app.dir() / "chosen" / "mine.png";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(dialog_then("s", {{"key", "ctrl+a"}, {"type", "--delay", "10", target.string()}, {"key", "Return"}}));
  const bool saved = eventually([&] { return recorder.count("saved") == 1; }, 15s);
  if (!saved) screenshot(d, {0, 0, 1920, 1080}, kOutputDir / "bridge-save.png");
  ASSERT_TRUE(saved) << "see " << (kOutputDir / "bridge-save.png") << "\n" << app.output();
  EXPECT_EQ(recorder.last("saved"), "\"" + target.string() + "\"");
  EXPECT_EQ(core_read(target), core_read(app.dir() / "uploads" / "processed_1.png"));

  // Cancelled: the answer comes at once and nothing is written.
  ASSERT_TRUE(dialog_then("s", {{"key", "Escape"}}));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return recorder.count("saved") == 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(recorder.last("saved"), "null");

  // A download the page started on its own asks first, then tells the page.
  const fs::path unrouted = app.dir() / "chosen" / "unrouted.bin";
  ASSERT_TRUE(dialog_then("d", {{"key", "ctrl+a"}, {"type", "--delay", "10", unrouted.string()}, {"key", "Return"}}));
  ASSERT_TRUE(eventually([&] { return recorder.last("native-saved").has_value(); }, 15s)) << app.output();
  EXPECT_EQ(recorder.last("native-saved"), unrouted.string());
  EXPECT_EQ(core_read(unrouted), "plain bytes");

  // The middle button held for a second: one start, one stop.
  xdotool({"mousedown", "2"});
  std::this_thread::sleep_for(1s);  // the hold itself is what is tested
  xdotool({"mouseup", "2"});
  ASSERT_TRUE(eventually([&] { return recorder.count("pan-stop") == 1; }, 5s));
  // A later report arrives after anything the press could still have sent.
  ASSERT_TRUE(focus(wins[0]));
  xdotool({"mousemove", std::to_string(g->x + g->w / 2), std::to_string(g->y + g->h / 2), "click", "1"});
  xdotool({"key", "shift"});
  xdotool({"key", "p"});
  ASSERT_TRUE(eventually([&] { return recorder.count("ping") == 1; }, 5s));
  EXPECT_EQ(recorder.count("pan-start"), 1);
  EXPECT_EQ(recorder.count("pan-stop"), 1);
}

}  // namespace
}  // namespace lumidrel::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest lists the tests without a display; only running them needs one.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
  if (listing) return RUN_ALL_TESTS();
  XSetErrorHandler(lumidrel::testing::on_x_error);
  lumidrel::testing::Xvfb x;
  lumidrel::testing::g_x = &x;
  return RUN_ALL_TESTS();
}
