/*
 * Wires the page bridge into a WebKitGTK window. A user script gives the page window.JsApi; each
 * call arrives as a script message, runs JsApi::call on a detached worker thread, and returns
 * through the main loop as the promise's answer. The dialogs, the clipboard and the browser handed
 * to JsApi hop back to the toolkit's thread through on_main_thread, while the download and
 * new-window signals are handled on that thread directly. Every handler reaches the one State
 * through a weak pointer, so a callback that outlives the WindowBridge does nothing. A separate
 * thread polls the middle button on its own X connection and posts pan scripts to the main loop;
 * the destructor joins it before disconnecting the handlers.
 */
#include "shell/window_bridge.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "core/console.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "desktop/dialog_helper.hpp"
#include "desktop/save_export.hpp"
#include "platform/process_info.hpp"
#include "shell/page_bridge.hpp"

// Xlib's macros (None, Bool, Status, ...) clash with the headers above.
#include <X11/Xlib.h>

namespace lumidrel::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Must match the name BRIDGE_SCRIPT reads (messageHandlers.lumidrel) and the detail of the
// script-message-with-reply-received signal connected in the constructor.
constexpr const char* HANDLER_NAME = "lumidrel";

// Gives the page `window.JsApi` with promise-returning methods, before the
// page's own script runs; "jsapi-ready" tells a script that looked earlier.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumidrel;
  if (!handler) return;
  const call = async (method, args) => JSON.parse(await handler.postMessage(JSON.stringify({ method, args })));
  const api = {};
  for (const method of ['import_clipboard_uploads', 'open_external_url', 'save_batch_files', 'save_file', 'direct_download'])
    api[method] = (...args) => call(method, args);
  Object.defineProperty(window, 'JsApi', { value: Object.freeze(api), enumerable: false });
  window.dispatchEvent(new Event('jsapi-ready'));
})();)JS";

// Runs fn on the toolkit's thread and waits for its answer: dialogs and the
// clipboard belong to that thread, bridge calls run on workers.
template <typename Fn>
auto on_main_thread(Fn fn) -> decltype(fn()) {
  using Result = decltype(fn());
  // Heap bundle of the function and its promise. The main-loop callback deletes it after setting
  // the promise, so the waiting thread keeps only the future.
  struct Job {
    Fn fn;
    std::promise<Result> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto answer = job->done.get_future();
  // With a null context this targets the default main context: GLib calls the function at once if
  // the caller already owns that context, and otherwise queues it for the main loop.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        // An exception from fn crosses threads through the promise instead of escaping into the C
        // callback.
        try {
          j->done.set_value(j->fn());
        } catch (...) {
          j->done.set_exception(std::current_exception());
        }
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  // Blocks the worker until the main loop has run fn; an exception thrown by fn is rethrown here.
  return answer.get();
}

// The chooser takes ownership of the new floating filter, so nothing is freed here.
void add_filter(GtkFileChooser* chooser, const char* name, const char* pattern) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  gtk_file_filter_add_pattern(filter, pattern);
  gtk_file_chooser_add_filter(chooser, filter);
}

// The text from the last dot on, lowered: "Shot.PNG" gives ".png", "a.tar.gz" gives ".gz", and a
// name without a dot gives "". The dot is kept so the result compares directly with ".png".
std::string lower_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : core::to_lower_ascii(name.substr(dot));
}

}  // namespace

// The toolkit's own save dialog, modal to the main window (or on its own,
// on top, for the helper process).
DialogOutcome gtk_save_dialog(GtkWindow* parent, const std::string& proposed) {
  // A parent that exists but is hidden counts as a failure, not a cancel, so the caller moves on
  // to its next save dialog. A null parent is the helper process's case.
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) return DialogOutcome::failed("主窗口不可用");
  GtkWidget* dialog = gtk_file_chooser_dialog_new("保存结果", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                                  GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) return DialogOutcome::failed("无法创建保存对话框");
  // With no parent, nothing keeps the dialog in front of other windows, so it is kept above them.
  if (!parent) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // The chooser asks before replacing an existing file; the download path relies on this when it
  // allows overwriting.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filter(chooser, "PNG Image (*.png)", "*.png");
  add_filter(chooser, "All Files", "*");
  // A name in another format stays visible beside its siblings.
  if (lower_extension(proposed) != ".png") {
    // Filters are listed in the order they were added, so the second is "All Files". A name such
    // as "a.jpg" selects it, so files of that kind stay visible. Only the list is freed, not the
    // filters it points to.
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    if (filters && filters->next) gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(filters->next->data));
    g_slist_free(filters);
  }
  // Starts in the user's Pictures folder when the system names one, with the proposed name already
  // in the name field.
  if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
    gtk_file_chooser_set_current_folder(chooser, pictures);
  gtk_file_chooser_set_current_name(chooser, proposed.c_str());
  // gtk_dialog_run blocks in a nested main loop until the user answers, so this must run on the
  // toolkit's thread.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Any response but accept, including closing the dialog, is a cancel; an accept that yields no
  // filename also stays a cancel.
  DialogOutcome outcome = DialogOutcome::cancelled();
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
      outcome = DialogOutcome::chosen(chosen);
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  return outcome;
}

namespace {

DialogOutcome gtk_folder_dialog(GtkWindow* parent) {
  // Unlike the save dialog, a null parent fails here too; the bridge has only this one folder
  // dialog, so there is nothing further to try.
  if (!parent || !gtk_widget_get_visible(GTK_WIDGET(parent))) return DialogOutcome::failed("主窗口不可用");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("选择批量结果保存文件夹", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                  GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) return DialogOutcome::failed("无法打开文件夹选择框");
  // Lets the user make a new folder from inside the dialog.
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  DialogOutcome outcome = DialogOutcome::cancelled();
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      outcome = DialogOutcome::chosen(chosen);
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  return outcome;
}

// What the X11 CLIPBOARD selection offers, read through GTK (which handles
// large transfers in pieces). Runs on the toolkit's thread.
desktop::ClipboardContent read_x_clipboard() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  desktop::ClipboardOffer offer;
  GdkAtom* atoms = nullptr;
  gint count = 0;
  // The gtk_clipboard_wait_* calls spin a nested main loop until the clipboard owner answers. If
  // no target list comes back, targets stays empty.
  if (gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      if (gchar* name = gdk_atom_name(atoms[i])) {
        offer.targets.emplace_back(name);
        g_free(name);
      }
    }
    g_free(atoms);
  }
  // Both readers capture the clipboard and block the same way. The offer goes to
  // choose_clipboard_content while still on the toolkit's thread, which is where these reads must
  // run.
  offer.fetch = [clipboard](const std::string& target) -> std::optional<std::string> {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE));
    if (!data) return std::nullopt;
    std::optional<std::string> bytes;
    const gint length = gtk_selection_data_get_length(data);
    // A negative length means the owner sent nothing for that target, which gives nullopt; a
    // length of 0 gives an empty string instead.
    if (length >= 0) bytes.emplace(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), length);
    gtk_selection_data_free(data);
    return bytes;
  };
  // Takes the clipboard as any picture GTK can load and re-encodes it as PNG; nullopt when there
  // is no picture or the encoding fails.
  offer.other_image_as_png = [clipboard]() -> std::optional<std::string> {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
    if (!pixbuf) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    std::optional<std::string> png;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.emplace(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
  };
  return desktop::choose_clipboard_content(offer);
}

bool open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  // Hands the address to the desktop's default handler for its scheme. A failure is logged with
  // GLib's message, when there is one, and answered as false.
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (!ok) {
    core::console_line(std::string("[窗口] 无法打开 ") + uri + ": " + (error ? error->message : "未知错误"));
    if (error) g_error_free(error);
  }
  return ok;
}

}  // namespace

// What the signal handlers, worker threads and poller share. The WindowBridge owns it through a
// shared_ptr; handlers hold weak pointers, and a pending reply holds a strong one, which keeps
// State alive until that reply is delivered.
struct WindowBridge::State {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  BridgeOptions options;
  // Const and shared, so concurrent worker threads all call the same JsApi.
  std::shared_ptr<const JsApi> api;
  // Set by the destructor. After that the poller leaves its loop and run_script does nothing.
  std::atomic<bool> closing{false};
  std::thread poller;
  // Signal handler ids kept for the destructor to disconnect; 0 means never connected.
  gulong message_handler = 0;
  gulong download_handler = 0;
  gulong create_handler = 0;

  // Runs a line of the page's script; a page that is not there is no fault.
  void run_script(const std::string& script) {
    if (closing || !view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Tells the page about a download it did not start through the bridge.
  void notify_page(const char* event, const json& detail) {
    // The detail is serialised with dump_api and spliced in as a JavaScript literal. For example,
    // "native-saved" with {"path":"/a.png"} runs window.dispatchEvent(new
    // CustomEvent('native-saved', { detail: {"path":"/a.png"} })). The event names passed in this
    // unit are fixed strings.
    run_script(std::string("window.dispatchEvent(new CustomEvent('") + event +
               "', { detail: " + core::dump_api(detail) + " }))");
  }
  bool page_is_ours() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(options.base_url + "/");
  }
};

namespace {

using State = WindowBridge::State;

// One page request on its way back. It holds a strong State pointer and references on the reply
// and the JS context, all released by deliver_reply.
struct PendingReply {
  std::shared_ptr<State> state;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok = true;
  std::string text;  // JSON of the answer, or the error message
};

// Runs on the toolkit's thread and owns the PendingReply. It either resolves the page's promise
// with the JSON text, which BRIDGE_SCRIPT parses, or rejects it with the message.
gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  if (pending->ok) {
    JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, pending->text.c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // data is the heap weak_ptr connected in the constructor. Once State is gone, the message is
  // reported as not handled.
  auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!state) return FALSE;
  // The reply and its context are referenced here because the answer arrives later, from another
  // thread's work.
  auto* pending = new PendingReply{
      state, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), true, {}};
  // Only our own page may use the bridge: anything else the view might show
  // gets nothing from it.
  json message;
  if (state->page_is_ours() && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // With exceptions off, bad JSON parses to a discarded value instead of throwing. A foreign
    // page or a non-string message leaves message null, and both fail the check below.
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.value("method", json()).is_string()) {
    pending->ok = false;
    pending->text = "桥接请求无效";
    // A bad request is rejected at once on this thread, without starting a worker.
    deliver_reply(pending);
    return TRUE;
  }
  // The work (copies, conversions, a large clipboard picture) runs off the
  // toolkit's thread, so the window keeps painting; dialogs come back to it.
  std::thread([pending, method = message["method"].get<std::string>(), args = message.value("args", json::array())] {
    try {
      // JsApi::call throws for an unknown method or wrong arguments, and save_file may throw as
      // well. Any std::exception becomes the rejection message.
      pending->text = core::dump_api(pending->state->api->call(method, args));
    } catch (const std::exception& e) {
      pending->ok = false;
      pending->text = e.what();
    }
    // The answer goes back through the main loop because the reply belongs to the toolkit's
    // thread.
    g_idle_add(deliver_reply, pending);
  }).detach();
  return TRUE;
}

// Every download of the web view asks where to go first; a cancel writes
// nothing. The page hears of the saved path, or of the failure.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<State>*>(data);
  // Each of the three handlers gets its own heap weak_ptr, which is deleted when the download's
  // signal closure is destroyed.
  g_signal_connect_data(
      download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer w) -> gboolean {
        auto state = static_cast<std::weak_ptr<State>*>(w)->lock();
        if (!state) {
          // With the bridge gone, the download is cancelled rather than left waiting for a
          // destination.
          webkit_download_cancel(d);
          return TRUE;
        }
        // The name WebKit suggests, or a fixed fallback name when it suggests none, goes through
        // proposed_save_name.
        const std::string proposed = desktop::proposed_save_name(suggested ? suggested : "", "下载的图片.png", nullptr);
        // Already on the toolkit's thread, so the window's dialog is called directly, with no
        // helper-process fallback.
        const DialogOutcome chosen = gtk_save_dialog(state->window, proposed);
        // A cancel and a failed dialog both cancel the download, so nothing is written.
        if (chosen.kind != DialogOutcome::Kind::chosen) {
          webkit_download_cancel(d);
          return TRUE;
        }
        // WebKit takes the destination as a file URI, not as a path.
        gchar* uri = g_filename_to_uri(chosen.path.c_str(), nullptr, nullptr);
        webkit_download_set_allow_overwrite(d, TRUE);  // the dialog asked already
        webkit_download_set_destination(d, uri);
        g_free(uri);
        return TRUE;
      }),
      new std::weak_ptr<State>(*weak), [](gpointer w, GClosure*) { delete static_cast<std::weak_ptr<State>*>(w); },
      GConnectFlags(0));
  g_signal_connect_data(
      download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer w) {
        auto state = static_cast<std::weak_ptr<State>*>(w)->lock();
        const char* destination = webkit_download_get_destination(d);
        if (!state || !destination) return;
        gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
        // A cancelled or failed download ends here too, without a file.
        if (path && g_file_test(path, G_FILE_TEST_IS_REGULAR)) state->notify_page("native-saved", {{"path", path}});
        g_free(path);
      }),
      new std::weak_ptr<State>(*weak), [](gpointer w, GClosure*) { delete static_cast<std::weak_ptr<State>*>(w); },
      GConnectFlags(0));
  g_signal_connect_data(
      download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer w) {
        auto state = static_cast<std::weak_ptr<State>*>(w)->lock();
        // A user cancel, which includes the cancels above, tells the page nothing; any other
        // failure reaches it with GLib's message.
        if (!state || !error || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
          return;
        state->notify_page("native-save-failed", {{"error", error->message}});
      }),
      new std::weak_ptr<State>(*weak), [](gpointer w, GClosure*) { delete static_cast<std::weak_ptr<State>*>(w); },
      GConnectFlags(0));
}

// "新窗口打开" and any other new window: a stored picture opens in the
// system's image viewer from the shared uploads folder (the viewer has no
// session for our server); a web address opens in the system's browser.
GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!state) return nullptr;
  // The middle button pans the page: a press over a link is no request for a
  // new window.
  if (webkit_navigation_action_get_mouse_button(action) == 2) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return nullptr;
  const std::string address(uri);
  // For base_url + "/uploads/a%20b.png?x=1", the name is cut to "a%20b.png" before the query and
  // then unescaped to "a b.png".
  const std::string uploads = state->options.base_url + "/uploads/";
  if (address.starts_with(uploads)) {
    std::string name = address.substr(uploads.size());
    name = name.substr(0, name.find_first_of("?#"));
    gchar* unescaped = g_uri_unescape_string(name.c_str(), nullptr);
    try {
      // An exception from result_file_path leaves the click ignored; the unescaped string is freed
      // on that path too.
      const fs::path file = desktop::result_file_path(unescaped ? unescaped : "", state->options.upload_dir);
      g_free(unescaped);
      // A name with no regular file behind it does nothing. The page hears of a failure only when
      // no program starts.
      if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
        gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (!open_with_default_handler(file_uri))
          state->notify_page("native-save-failed", {{"error", "没有可以打开图片的程序"}});
        g_free(file_uri);
      }
    } catch (const std::exception&) {
      g_free(unescaped);
    }
  } else if (address.starts_with("http://") || address.starts_with("https://")) {
    open_with_default_handler(address);
  }
  // Returning null tells WebKit that no new view was made.
  return nullptr;  // never a window of ours
}

// Reads the pointer's buttons anywhere on the desktop, like the key state the
// page's panning was made for, on a display connection of its own.
void poll_middle_button(std::weak_ptr<State> weak, std::chrono::milliseconds interval) {
  // Names the thread so it can be told apart in process tools.
  pthread_setname_np(pthread_self(), "middle-click");
  // Its own connection, so this thread never touches the toolkit's X connection.
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    core::console_line("[窗口] 无法读取鼠标中键状态（无法连接显示服务器）");
    return;
  }
  MiddleButtonEdges edges;
  // Shortened test timings must not turn the poller into a busy loop on the
  // X server.
  interval = std::max(interval, std::chrono::milliseconds(10));
  for (;;) {
    {
      // The strong pointer is dropped before the query and the sleep, so the poller never keeps
      // State alive by itself.
      auto state = weak.lock();
      if (!state || state->closing) break;
    }
    Window root_return, child_return;
    int root_x, root_y, win_x, win_y;
    unsigned int mask = 0;
    // Querying the root window reports the buttons wherever the pointer is on the screen.
    const bool read = XQueryPointer(display, DefaultRootWindow(display), &root_return, &child_return, &root_x, &root_y,
                                    &win_x, &win_y, &mask);
    // A failed reading counts as released, so a pan never sticks.
    if (const char* script = edges.next(read && (mask & Button2Mask))) {
      // Posted with a weak pointer because run_script touches the view; if the bridge is gone when
      // the job runs, nothing happens.
      auto* job = new std::pair<std::weak_ptr<State>, const char*>(weak, script);
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<std::pair<std::weak_ptr<State>, const char*>> j(
                static_cast<std::pair<std::weak_ptr<State>, const char*>*>(data));
            if (auto s = j->first.lock()) s->run_script(j->second);
            return G_SOURCE_REMOVE;
          },
          job);
    }
    std::this_thread::sleep_for(interval);
  }
  XCloseDisplay(display);
}

}  // namespace

WindowBridge::WindowBridge(GtkWindow* window, WebKitWebView* view, WebKitWebContext* context,
                           const BridgeOptions& options)
    : state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.window = window;
  st.view = view;
  st.context = context;
  st.options = options;
  std::weak_ptr<State> weak = state_;

  BridgeDeps deps;
  deps.upload_dir = options.upload_dir;
  deps.base_url = options.base_url;
  // The window's own dialog, run on the toolkit's thread. With the window gone it reports failure,
  // so the helper is tried next.
  deps.save_dialogs.push_back([weak](const std::string& proposed) {
    return on_main_thread([weak, proposed] {
      auto s = weak.lock();
      return s ? gtk_save_dialog(s->window, proposed) : DialogOutcome::failed("主窗口已关闭");
    });
  });
  // The second kind: the same dialog from our helper process, for when the
  // window's own cannot be shown.
  deps.save_dialogs.push_back([options](const std::string& proposed) {
    // Runs this executable as the helper with the proposed name and a time limit. A failure text
    // means failed; otherwise a path means chosen and no path means cancelled.
    const auto answer =
        desktop::run_save_dialog_helper(platform::executable_path(), proposed, options.dialog_helper_time_limit);
    if (!answer.failure.empty()) return DialogOutcome::failed(answer.failure);
    return answer.path ? DialogOutcome::chosen(*answer.path) : DialogOutcome::cancelled();
  });
  deps.folder_dialog = [weak] {
    return on_main_thread([weak] {
      auto s = weak.lock();
      return s ? gtk_folder_dialog(s->window) : DialogOutcome::failed("主窗口已关闭");
    });
  };
  // The clipboard is read on the toolkit's thread, and the choice of content is made there too.
  deps.clipboard = [] { return on_main_thread([] { return read_x_clipboard(); }); };
  deps.open_in_browser = [](const std::string& url) {
    return on_main_thread([url] { return open_with_default_handler(url); });
  };
  st.api = std::make_shared<const JsApi>(std::move(deps));

  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  // Registering with reply makes postMessage return a promise, which deliver_reply later answers.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER_NAME, nullptr);
  // Deletes the heap weak_ptr given to a handler when that handler is disconnected.
  auto closure_free = [](gpointer w, GClosure*) { delete static_cast<std::weak_ptr<State>*>(w); };
  st.message_handler =
      g_signal_connect_data(manager, "script-message-with-reply-received::lumidrel", G_CALLBACK(on_script_message),
                            new std::weak_ptr<State>(weak), closure_free, GConnectFlags(0));
  // Injected into the top frame at document start, so window.JsApi exists before the page's own
  // scripts run. The manager keeps the script, so the local reference is released.
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  // Connected on the web context, so downloads from any view of that context arrive here.
  st.download_handler = g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                                              new std::weak_ptr<State>(weak), closure_free, GConnectFlags(0));
  st.create_handler = g_signal_connect_data(view, "create", G_CALLBACK(on_create_window),
                                            new std::weak_ptr<State>(weak), closure_free, GConnectFlags(0));

  // Started last, once every field it may touch has been set.
  st.poller = std::thread(poll_middle_button, weak, options.middle_button_poll);
}

WindowBridge::~WindowBridge() {
  // Set first, so the poller leaves its loop within about one interval and no posted pan script
  // runs from now on.
  state_->closing = true;
  if (state_->poller.joinable()) state_->poller.join();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(state_->view);
  // Disconnecting destroys each closure, which deletes its weak_ptr.
  if (state_->message_handler) g_signal_handler_disconnect(manager, state_->message_handler);
  if (state_->download_handler) g_signal_handler_disconnect(state_->context, state_->download_handler);
  if (state_->create_handler) g_signal_handler_disconnect(state_->view, state_->create_handler);
}

// The helper process's side. A chosen path is printed without a newline and a cancel prints
// nothing, both with exit code 0. A failure prints '#' and the reason on one line and exits with
// 1.
int run_save_dialog_helper(const std::string& proposed_name) {
  std::string error;
  if (!desktop_init(&error)) {
    std::printf("#%s\n", error.c_str());
    return 1;
  }
  const DialogOutcome outcome = gtk_save_dialog(nullptr, proposed_name);
  if (outcome.kind == DialogOutcome::Kind::failed) {
    std::printf("#%s\n", outcome.failure.c_str());
    return 1;
  }
  if (outcome.kind == DialogOutcome::Kind::chosen) std::printf("%s", outcome.path.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace lumidrel::shell
