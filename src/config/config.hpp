#pragma once
// Every built-in constant, table and setting of the client. Values here are
// read-only; the few settings that come from outside are resolved once at
// start-up (resolve_settings) and carried in the application context.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.hpp"

namespace lumidrel::config {

using platform::EnvLookup;

// ---- names and version -----------------------------------------------------
inline constexpr std::string_view APP_DISPLAY_NAME = "Quorvane";
inline constexpr std::string_view WEBVIEW_STORAGE_DIR_NAME = "Lumidrel";
// Installed executable names on this platform (no ".exe" suffix on Linux).
inline constexpr std::string_view CLIENT_EXE_NAME = "lumidrel";
inline constexpr std::string_view CLIENT_VERSION = "2.6.1";
inline constexpr std::string_view VERSION = CLIENT_VERSION;
// A blank version reads as "0.00" wherever it is shown or compared.
std::string version_text(std::string_view version = VERSION);

// ---- network -----------------------------------------------------------------
inline constexpr int CLIENT_PORT = 5000;
inline constexpr std::string_view CLIENT_HOST = "127.0.0.1";
// The server-only child prints this line, with its address, once its socket
// listens: the launcher then probes at once instead of sitting out its pause.
// "[启动] 服务已就绪 http://127.0.0.1:5000"
std::string server_ready_line(int port);

// ---- built-in addresses (each has a LUMIDREL_* override, see resolve_settings)
inline constexpr std::string_view DEFAULT_ADMIN_SERVER_URL = "https://admin.lumidrel.app";
inline constexpr std::string_view DEFAULT_RH_BASE = "https://www.runninghub.cn";
inline constexpr std::string_view DEFAULT_RUNNINGHUB_CHECKIN_URL = "https://www.runninghub.cn/?inviteCode=quorvane";
inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/updates/lumidrel/manifest.json";
inline constexpr std::string_view UPDATE_SIGNATURE_PATH = "/updates/lumidrel/manifest.sig";
inline constexpr std::string_view DEFAULT_SEED_ACCOUNT = "admin";
// Where older installations kept the tutorial when no variable named it.
inline constexpr std::string_view LEGACY_TUTORIAL_FILE_PATH = "/usr/share/lumidrel/使用教程.txt";

// ---- files in the base directory --------------------------------------------
inline constexpr std::string_view DB_FILE_NAME = "data.db";
inline constexpr std::string_view REMEMBER_FILE_NAME = "remember.json";
inline constexpr std::string_view LEGACY_REMEMBER_FILE_NAME = "remembered.json";
inline constexpr std::string_view DB_INTEGRITY_FILE_NAME = ".db_integrity";
inline constexpr std::string_view AUDIT_LOG_FILE_NAME = "audit.log";
inline constexpr std::string_view FERNET_KEY_FILE_NAME = ".fernet_key";
inline constexpr std::string_view SESSION_SECRET_FILE_NAME = ".session_secret";
inline constexpr std::string_view SERVER_CONFIG_FILE_NAME = "server_config.json";
inline constexpr std::string_view CLIENT_ERROR_LOG_FILE_NAME = "client_error.log";
inline constexpr std::string_view USER_RH_KEYS_FILE_NAME = "user_rh_keys.json";
inline constexpr std::string_view CLIENT_SETTINGS_FILE_NAME = "client_settings.json";
inline constexpr std::string_view TUTORIAL_FILE_NAME = "使用教程.txt";
inline constexpr std::string_view RH_KEY_CACHE_DIR_NAME = "rh_cache";
inline constexpr std::string_view RH_KEY_CACHE_FILE = "rh_key_cache.json";

// ---- audit log -----------------------------------------------------------------
inline constexpr std::uintmax_t AUDIT_LOG_MAX_SIZE = 5242880;
inline constexpr int AUDIT_LOG_MAX_FILES = 10;

// ---- images taken in -------------------------------------------------------------
// The page's uploads and the desktop's imports follow the same rules.
// Image files taken in, by extension: lower case, without the dot.
inline constexpr std::array<std::string_view, 7> IMAGE_EXTENSIONS = {"bmp", "jpg",  "jpeg", "png",
                                                                     "tif", "tiff", "webp"};
// Largest image file kept as it came; a larger one is recompressed into a
// JPEG of at most this size instead of being refused.
inline constexpr std::int64_t MAX_IMAGE_BYTES = 5'242'880;
// Width × height of an uploaded image that is stored; rotating a stored image
// takes twice as many.
inline constexpr std::int64_t MAX_UPLOAD_IMAGE_PIXELS = 32'000'000;

// ---- update and local upscaler ---------------------------------------------
inline constexpr std::string_view UPDATE_PUBLIC_KEY_FILE = "update_public_key.txt";
inline constexpr std::string_view UPDATE_TEMP_DIR_NAME = "LumidrelUpdater";
inline constexpr std::string_view UPDATE_UI_PARENT_PID_ENV = "LUMIDREL_UI_PARENT_PID";
inline constexpr std::string_view UPDATE_UI_HANDOFF_FILE_ENV = "LUMIDREL_UI_HANDOFF_FILE";
inline constexpr int UPDATE_HANDOFF_EXIT_CODE = 42;
inline constexpr std::string_view UPDATER_EXE_NAME = "updater";
inline constexpr std::string_view XDELTA_EXE_NAME = "xdelta3";
inline constexpr std::string_view LOCAL_UPSCALE_DIR = "local_upscaler";
inline constexpr std::string_view LOCAL_UPSCALE_BIN = "upscayl-bin";
inline constexpr std::string_view LOCAL_UPSCALE_MODEL = "digital-art-4x";
inline constexpr std::string_view LOCAL_UPSCALE_MODEL_BIN = "digital-art-4x.bin";
inline constexpr std::string_view LOCAL_UPSCALE_MODEL_PARAM = "digital-art-4x.param";
inline constexpr std::string_view LOCAL_UPSCALE_MODELS_DIR = "models";
// Threads for loading, processing and saving ("-j"), given to single runs only.
inline constexpr std::string_view LOCAL_UPSCALE_THREADS = "2:4:2";
// The model's own largest factor; beyond it the model's result is enlarged.
inline constexpr int LOCAL_UPSCALE_MODEL_SCALE = 4;
// Factors the local tool takes. The enlargement beyond the model multiplies
// the pixel count by the square of the factor, so the range is kept small.
inline constexpr int LOCAL_UPSCALE_MIN_SCALE = 1;
inline constexpr int LOCAL_UPSCALE_MAX_SCALE = 16;
inline constexpr int LOCAL_UPSCALE_DEFAULT_SCALE = 4;
// Lines of the program's error output kept, and how many of the last ones a
// failure message shows.
inline constexpr std::size_t LOCAL_UPSCALE_MAX_ERROR_LINES = 20;
inline constexpr std::size_t LOCAL_UPSCALE_ERROR_LINES_SHOWN = 3;

// ---- tool table ------------------------------------------------------------------
struct Tool {
  std::string_view key;
  std::string_view name;
  int scale;
  std::string_view icon;
  std::string_view desc;
};
// In the order the page lists them.
extern const std::vector<Tool> TOOLS;
const Tool* find_tool(std::string_view key);
// The table as "/api/tools" answers it: an object keyed by tool key.
nlohmann::json tools_json();

// ---- RunningHub workflow tables ------------------------------------------------
extern const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_MAP;
inline constexpr std::string_view RH_AI_APP_RUN_ENDPOINT = "/openapi/v2/run/ai-app/{workflow_id}";
// Tools that run through the AI-app endpoint; the value is the endpoint with the
// placeholder still in it.
extern const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_RUN_ENDPOINT_MAP;
extern const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_FILE_MAP;
inline constexpr std::string_view RH_NODE_LOAD_IMAGE = "15";
extern const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_IMAGE_NODE_MAP;
std::string_view rh_image_node_for(std::string_view tool_key);

enum class ParamType { Integer, Fraction, Boolean, Text };
struct NodeParam {
  std::string option;
  std::string node_id;
  std::string field_name;
  ParamType type;
  nlohmann::json allowed;  // array of allowed values; null for free text
  nlohmann::json default_value;
  std::size_t max_length = 0;  // text options only
  // Inclusive bounds for a free numeric option (one without an allowed list).
  std::optional<double> min = std::nullopt;
  std::optional<double> max = std::nullopt;
};
// tool key -> options in table order.
extern const std::map<std::string, std::vector<NodeParam>, std::less<>> RH_WORKFLOW_NODE_PARAM_MAP;

// ---- rate limits (requests per client in a sliding 60 s window) ----------
inline constexpr int RATE_LIMIT_WINDOW_SECONDS = 60;
extern const std::map<std::string, int, std::less<>> RATE_LIMITS;
// Budget for a limiter name; the reset-password limiters share the register budget.
int rate_limit_budget(std::string_view limiter);

// ---- waits, intervals and time limits -------------------------------------------
// Everything that waits goes through one of these so tests can shorten them.
struct Timings {
  int readiness_probes = 30;
  std::chrono::milliseconds readiness_probe_timeout{2000};
  std::chrono::milliseconds readiness_retry_pause{1000};
  // The longest the launcher waits for the splash to be painted before it goes on.
  std::chrono::milliseconds splash_draw_limit{1000};
  std::chrono::milliseconds child_terminate_grace{5000};
  // The launcher reads the middle button's state this often for the page's panning.
  std::chrono::milliseconds middle_button_poll{50};
  // The longest a save or folder dialog run by our helper process may stay open.
  std::chrono::milliseconds dialog_helper_time_limit{180000};
  // How long the launcher waits for the child's exit status once its output ends.
  std::chrono::milliseconds child_exit_status_wait{3000};
  std::chrono::milliseconds admin_connect_timeout{10000};
  std::chrono::milliseconds admin_read_timeout{45000};
  std::chrono::milliseconds admin_reachable_cache{60000};
  std::chrono::milliseconds connectivity_watch_period{30000};
  std::chrono::milliseconds status_connect_timeout{2000};
  std::chrono::milliseconds status_read_timeout{3000};
  // The background status refresh after a sign-in: one bound for both phases.
  std::chrono::milliseconds status_refresh_timeout{5000};
  std::chrono::milliseconds register_connect_timeout{3000};
  std::chrono::milliseconds register_read_timeout{8000};
  std::chrono::milliseconds rh_poll_interval{5000};  // RH_POLL_INTERVAL
  // The longest a submitted task is followed (queue, run, waiting for its
  // output): far beyond any real task, it ends a poll of an answer nobody
  // understands instead of holding a request thread or the batch worker for
  // ever. The task is left to the service; the failure names it.
  std::chrono::milliseconds rh_task_time_limit{6 * 3600 * 1000};
  // RunningHub calls: the usual limit, the one for uploads and AI-app runs, and
  // the short one of the queue counts, which only decorate the progress line.
  std::chrono::milliseconds rh_request_timeout{30000};
  std::chrono::milliseconds rh_long_request_timeout{60000};
  std::chrono::milliseconds rh_queue_status_timeout{10000};
  // Pause before a repeated RunningHub request: the step times the attempt
  // number, never more than the cap.
  std::chrono::milliseconds rh_retry_pause_step{500};
  std::chrono::milliseconds rh_retry_pause_max{2000};
  // A result download: the limit to connect and the longest silence after.
  std::chrono::milliseconds rh_download_timeout{60000};
  // Pause after a failed result download: the step times the attempt number,
  // never more than the cap (0.5, 1, 1.5, 2, 2 s).
  std::chrono::milliseconds rh_download_retry_step{500};
  std::chrono::milliseconds rh_download_retry_max{2000};
  // A submission refused because the service's queue is full waits the base
  // plus one step per earlier attempt, never more than the cap (2, 3, 4, 5 s).
  std::chrono::milliseconds rh_queue_full_wait_base{2000};
  std::chrono::milliseconds rh_queue_full_wait_step{1000};
  std::chrono::milliseconds rh_queue_full_wait_max{6000};
  // Any other failure of a first submission is tried once more after this.
  std::chrono::milliseconds rh_submit_retry_pause{3000};
  std::chrono::milliseconds rate_limit_cleanup_interval{300000};
  // AI image generation: the pause after each submission refused because the
  // service's queue is full, the polling periods (normal, fast and the
  // floor under any given one), and the longest a run is polled
  // (RH_AI_IMAGE_MAX_ATTEMPTS polls of the normal period).
  std::chrono::milliseconds rh_ai_queue_full_pause{10000};
  std::chrono::milliseconds rh_ai_poll_interval{3000};
  std::chrono::milliseconds rh_ai_fast_poll_interval{1500};
  std::chrono::milliseconds rh_ai_min_poll_interval{1000};
  std::chrono::milliseconds rh_ai_poll_time_limit{1200000};
  // The realtime progress feed: opening a connection, and the longest wait for
  // one message before the listener looks at its stop flag again (a quiet feed
  // is no failure). The pause before reconnect n is the step times n, at most
  // the cap.
  std::chrono::milliseconds realtime_connect_timeout{10000};
  std::chrono::milliseconds realtime_receive_timeout{10000};
  std::chrono::milliseconds realtime_reconnect_pause_step{2000};
  std::chrono::milliseconds realtime_reconnect_pause_max{5000};
  // The local upscaler: the longest one run of the program may take, how often
  // a running batch item looks at its cancel flag, and how long the reader of
  // the program's error output may go on after the program has ended.
  std::chrono::milliseconds local_upscale_time_limit{600000};
  std::chrono::milliseconds local_upscale_cancel_check{100};
  std::chrono::milliseconds local_upscale_reader_grace{2000};
  // The batch worker waits this long for the next queued item before it
  // looks again (and notices a stop).
  std::chrono::milliseconds batch_queue_wait{1000};
  // How long the server's end waits for the batch worker to let go of the item
  // in hand; a worker caught in a long RunningHub request ends with the process.
  std::chrono::milliseconds batch_worker_stop_grace{2000};
  // The image-generation service of the administration server (configuration,
  // grants, reports and deletes use admin_connect_timeout and
  // admin_read_timeout): limits to connect and to wait for the next byte, per
  // kind of call, and the pauses before the repeats a call may make.
  std::chrono::milliseconds image_generation_submit_connect_timeout{5000};
  std::chrono::milliseconds image_generation_submit_read_timeout{300000};
  std::chrono::milliseconds image_generation_status_connect_timeout{5000};
  std::chrono::milliseconds image_generation_status_read_timeout{60000};
  std::chrono::milliseconds image_generation_download_connect_timeout{5000};
  std::chrono::milliseconds image_generation_download_read_timeout{300000};
  std::chrono::milliseconds image_generation_upload_connect_timeout{5000};
  std::chrono::milliseconds image_generation_upload_read_timeout{90000};
  std::array<std::chrono::milliseconds, 2> image_generation_status_read_retry_delays{std::chrono::milliseconds(750),
                                                                                     std::chrono::milliseconds(2000)};
  std::array<std::chrono::milliseconds, 2> image_generation_download_read_retry_delays{std::chrono::milliseconds(750),
                                                                                       std::chrono::milliseconds(2000)};
  std::array<std::chrono::milliseconds, 2> image_generation_edge_grant_retry_delays{std::chrono::milliseconds(750),
                                                                                    std::chrono::milliseconds(2000)};

  // Every duration multiplied by factor (counts stay), for tests of the real
  // program that must not sit through seconds-long cycles.
  Timings scaled(double factor) const;
};

// LUMIDREL_TIME_SCALE: a positive factor applied to every wait (tests only).
inline constexpr std::string_view ENV_TIME_SCALE = "LUMIDREL_TIME_SCALE";
Timings resolve_timings(const EnvLookup& env);

// ---- directories ---------------------------------------------------------------
struct Paths {
  std::filesystem::path base_dir;      // BASE_DIR: every writable file lives here
  std::filesystem::path resource_dir;  // RESOURCE_DIR: read-only resources
  std::filesystem::path templates_dir;
  std::filesystem::path static_dir;
  std::filesystem::path upload_dir;  // UPLOAD_DIR
  std::filesystem::path rh_cache_dir;
  std::filesystem::path webview_storage_path;  // WEBVIEW_STORAGE_PATH

  std::filesystem::path base_file(std::string_view name) const { return base_dir / std::string(name); }
};

// BASE_DIR and RESOURCE_DIR are the executable's own folder. The web-view profile
// goes below LOCALAPPDATA, else APPDATA, else XDG_DATA_HOME, else ~/.local/share,
// else BASE_DIR.
Paths resolve_paths(const std::filesystem::path& executable_dir, const EnvLookup& env);
// Creates UPLOAD_DIR and the RunningHub key cache folder when missing.
void create_writable_dirs(const Paths& paths);

// ---- settings --------------------------------------------------------------------
// The administration address may be re-applied from the signed configuration file
// while the program runs, so it is read and written under a lock.
class AdminAddress {
 public:
  std::string get() const;
  void set(std::string url);

 private:
  mutable std::mutex mu_;
  std::string url_;
};

struct Settings {
  int port = CLIENT_PORT;
  std::string default_admin_server_url{DEFAULT_ADMIN_SERVER_URL};
  std::string rh_base{DEFAULT_RH_BASE};
  std::string runninghub_checkin_url{DEFAULT_RUNNINGHUB_CHECKIN_URL};
  std::string seed_account{DEFAULT_SEED_ACCOUNT};
  std::string seed_password;  // empty: no seed account
  std::string tutorial_file_path{LEGACY_TUTORIAL_FILE_PATH};
  bool tutorial_from_env = false;  // TUTORIAL_FILE_PATH was set and not blank
  std::string edge_upload_gateway_url;
  // LUMIDREL_TEST_EXTRA_CA_FILE, for tests only: a PEM file of certificate
  // authorities the image-generation client trusts besides the system's
  // store, so it can reach fake https gateways with a certificate made for
  // the test run. Empty (the normal case): the system's store alone.
  std::string test_extra_ca_file;
  std::string update_base_url;  // scheme://host[:port] serving the update files
  std::vector<std::string> allowed_update_hosts;
  // ALLOWED_WS_HOST_SUFFIXES: hosts whose realtime feed addresses we connect
  // to, each with its subdomains. Follows rh_base, so pointing the service at
  // a test server points the feed check there too.
  std::vector<std::string> allowed_ws_host_suffixes;

  std::string update_manifest_url() const { return update_base_url + std::string(UPDATE_MANIFEST_PATH); }
  std::string update_signature_url() const { return update_base_url + std::string(UPDATE_SIGNATURE_PATH); }
  // The two page origins allowed to send the session cookie.
  std::vector<std::string> allowed_origins() const;
  std::string local_base_url() const;
};

// Environment overrides of the built-in addresses, for tests and staging.
inline constexpr std::string_view ENV_PORT = "LUMIDREL_PORT";
inline constexpr std::string_view ENV_DEFAULT_ADMIN_SERVER_URL = "LUMIDREL_DEFAULT_ADMIN_SERVER_URL";
inline constexpr std::string_view ENV_RH_BASE = "LUMIDREL_RH_BASE";
inline constexpr std::string_view ENV_RUNNINGHUB_CHECKIN_URL = "LUMIDREL_RUNNINGHUB_CHECKIN_URL";
inline constexpr std::string_view ENV_UPDATE_BASE_URL = "LUMIDREL_UPDATE_BASE_URL";
inline constexpr std::string_view ENV_ALLOWED_UPDATE_HOSTS = "LUMIDREL_ALLOWED_UPDATE_HOSTS";
inline constexpr std::string_view ENV_TEST_EXTRA_CA_FILE = "LUMIDREL_TEST_EXTRA_CA_FILE";

// The registrable domain of a host: its last two labels ("www.runninghub.cn"
// -> "runninghub.cn"), lower case. A host of one or two labels, and an IP
// address, is its own domain. The host of a URL is taken when a URL is given.
std::string registrable_domain(std::string_view host_or_url);

// Reads the built-in settings, their overrides and the plain environment settings
// (SEED_ACCOUNT, SEED_PASSWORD, TUTORIAL_FILE_PATH, CLIENT_EDGE_UPLOAD_GATEWAY_URL)
// and the test-only LUMIDREL_TEST_EXTRA_CA_FILE.
// Throws std::invalid_argument for an unusable LUMIDREL_PORT.
Settings resolve_settings(const EnvLookup& env);

// The administration address at start-up: the built-in default, replaced by a
// valid configuration file's non-empty admin_server_url (trailing "/" removed),
// replaced in turn by the ADMIN_SERVER_URL variable when it is present at all
// (an empty value switches the administration server off).
std::string resolve_admin_server_url(const Settings& settings, const std::optional<std::string>& config_file_url,
                                     const EnvLookup& env);
// A later reload of the configuration file re-applies its address only while the
// environment does not name one.
void reapply_config_admin_url(AdminAddress& address, const std::optional<std::string>& config_file_url,
                              const EnvLookup& env);

// DISABLE_RATE_LIMIT is read at each request so it can be switched while running.
bool rate_limit_disabled(const EnvLookup& env);

}  // namespace lumidrel::config
