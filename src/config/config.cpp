/*
 * Defines the client's fixed tables (tools, RunningHub workflows with their node options,
 * rate-limit budgets) and turns environment variables into Paths, Settings, Timings and the
 * administration address. Every resolver reads variables only through the EnvLookup it is given.
 * resolve_settings must run before resolve_admin_server_url, which starts from the settings'
 * default admin URL. reapply_config_admin_url and rate_limit_disabled are meant for later calls
 * while the program runs.
 */
#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/text.hpp"

namespace lumidrel::config {

using nlohmann::json;

// Surrounding whitespace is trimmed, so " 2.6.1 " gives "2.6.1", and a blank or all-space version
// gives "0.00".
std::string version_text(std::string_view version) {
  auto v = core::trim(version);
  return v.empty() ? std::string("0.00") : std::string(v);
}

// Kept in the order the page lists the tools. The third field is the scale that tools_json
// reports. cartoon_upscale and rh_ai_image have no entry in RH_WORKFLOW_MAP.
const std::vector<Tool> TOOLS = {
    {"ultra_upscale", "超清放大（优先使用）", 0, "✦", "可选4K/6K/8K，有修复文字效果，如果出现报错请使用快速模式处理"},
    {"hd_backup", "高清放大（备用）", 2, "⬆", "文字较多、较小时选择更高清晰度效果更佳"},
    {"portrait_hd", "人像高清", 1, "◇", "只支持放大到2k，速度较快，主要适用于人像放大"},
    {"old_photo_restore", "老照片修复", 1, "🖼", "修复老照片划痕与褪色，可配置清晰度/军装加强"},
    {"cartoon_upscale", "卡通/插画放大", 4, "✦", "适用于卡通/插画类图片放大，不适合人像/风景/小字"},
    {"rh_ai_image", "RH AI生图", 0, "✦", "Qwen Image 2.1模型，分辨率越高，用时越长，消耗RH币越多。"},
};

// Linear search over the six entries; an unknown key gives nullptr. The pointer refers into the
// const static table, so it stays valid.
const Tool* find_tool(std::string_view key) {
  for (const auto& t : TOOLS)
    if (t.key == key) return &t;
  return nullptr;
}

// nlohmann::json's default object sorts its keys, so the table's listing order is not carried in
// this object.
json tools_json() {
  json out = json::object();
  for (const auto& t : TOOLS) {
    out[std::string(t.key)] = {{"name", t.name}, {"scale", t.scale}, {"icon", t.icon}, {"desc", t.desc}};
  }
  return out;
}

// Tool key to workflow id. The transparent std::less<> lets find take a string_view without
// building a string; the same holds for the maps below.
const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_MAP = {
    {"ultra_upscale", "2100985829605859329"},
    {"hd_backup", "2072371787832324098"},
    {"portrait_hd", "2072238016197906434"},
    {"old_photo_restore", "2062900295126052865"},
};

// Only these tools use the AI-app endpoint; the {workflow_id} placeholder is left for the caller
// to fill.
const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_RUN_ENDPOINT_MAP = {
    {"portrait_hd", std::string(RH_AI_APP_RUN_ENDPOINT)},
    {"old_photo_restore", std::string(RH_AI_APP_RUN_ENDPOINT)},
};

const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_FILE_MAP = {
    {"hd_backup", "runninghub_workflows/hd_4k.json"},
    {"old_photo_restore", "runninghub_workflows/old_photo_restore.json"},
};

// The node that receives the input image, per tool; rh_image_node_for falls back for tools not
// listed here.
const std::map<std::string, std::string, std::less<>> RH_WORKFLOW_IMAGE_NODE_MAP = {
    {"ultra_upscale", "141"},
    {"portrait_hd", "261"},
    {"old_photo_restore", "248"},
};

// For example, "hd_backup" is not listed, so it gets RH_NODE_LOAD_IMAGE ("15"). The returned view
// points into a static map string, so it outlives the call.
std::string_view rh_image_node_for(std::string_view tool_key) {
  auto it = RH_WORKFLOW_IMAGE_NODE_MAP.find(tool_key);
  return it == RH_WORKFLOW_IMAGE_NODE_MAP.end() ? RH_NODE_LOAD_IMAGE : std::string_view(it->second);
}

// Each option gives its name, node id, field name, type, allowed values (null for free text),
// default value and, for text, a maximum length. For example, hd_backup's tile_count must be 2, 3
// or 4 and defaults to 2. old_photo_restore's extra_prompt is free text of at most 500 characters
// and defaults to empty.
const std::map<std::string, std::vector<NodeParam>, std::less<>> RH_WORKFLOW_NODE_PARAM_MAP = {
    {"hd_backup", {{"tile_count", "79", "Value", ParamType::Integer, json::array({2, 3, 4}), 2}}},
    {"ultra_upscale", {{"output_long_side", "196", "值", ParamType::Integer, json::array({4096, 6144, 8192}), 4096}}},
    {"portrait_hd", {{"output_size", "325", "value", ParamType::Integer, json::array({2048}), 2048}}},
    {"old_photo_restore",
     {
         {"clarity_scale", "489", "value", ParamType::Fraction, json::array({1.0, 1.6, 3.0}), 1.6},
         {"hd_enabled", "480", "value", ParamType::Boolean, json::array({true, false}), true},
         {"extra_prompt", "190", "text", ParamType::Text, nullptr, "", 500},
         {"enhance_restore", "444", "value", ParamType::Boolean, json::array({true, false}), false},
     }},
};

// Requests per client within the 60 s window of RATE_LIMIT_WINDOW_SECONDS.
const std::map<std::string, int, std::less<>> RATE_LIMITS = {
    {"login", 5},
    {"register", 5},
    {"upload", 20},
    {"process", 5},
    {"client_error", 20},
    // The image workspace's own steps (prepare-main, crop-result,
    // materialize-result): a four-picture generation with "keep ratio" spends
    // nine, so several generations a minute fit without touching the pool of
    // picture uploads and rotations.
    {"img2img", 120},
};

// The two reset-password limiters take the register budget of 5. Any name absent from RATE_LIMITS
// throws invalid_argument rather than going unlimited.
int rate_limit_budget(std::string_view limiter) {
  if (limiter == "send_password_reset_code" || limiter == "reset_password") limiter = "register";
  auto it = RATE_LIMITS.find(limiter);
  if (it == RATE_LIMITS.end()) throw std::invalid_argument("unknown rate limiter: " + std::string(limiter));
  return it->second;
}

Paths resolve_paths(const std::filesystem::path& executable_dir, const EnvLookup& env) {
  Paths p;
  p.base_dir = executable_dir;
  p.resource_dir = executable_dir;
  p.templates_dir = p.resource_dir / "templates";
  p.static_dir = p.resource_dir / "static";
  p.upload_dir = p.base_dir / "uploads";
  p.rh_cache_dir = p.base_dir / std::string(RH_KEY_CACHE_DIR_NAME);

  std::filesystem::path profile_root;
  // The first variable that is set and non-empty wins; an empty one is skipped as if it were
  // absent.
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"}) {
    auto v = env(name);
    if (v && !v->empty()) {
      profile_root = *v;
      break;
    }
  }
  if (profile_root.empty()) {
    if (auto home = env("HOME"); home && !home->empty()) profile_root = std::filesystem::path(*home) / ".local/share";
  }
  // Example: LOCALAPPDATA unset, APPDATA empty, XDG_DATA_HOME unset and HOME=/home/u give
  // /home/u/.local/share/Lumidrel/webview. With no usable HOME either, the profile goes below
  // base_dir.
  if (profile_root.empty()) profile_root = p.base_dir;
  p.webview_storage_path = profile_root / std::string(WEBVIEW_STORAGE_DIR_NAME) / "webview";
  return p;
}

// create_directories also makes missing parents and leaves existing folders alone; a failure
// throws filesystem_error.
void create_writable_dirs(const Paths& paths) {
  std::filesystem::create_directories(paths.upload_dir);
  std::filesystem::create_directories(paths.rh_cache_dir);
}

// Returns a copy taken under the lock, so a concurrent set never tears the string being read.
std::string AdminAddress::get() const {
  std::lock_guard lk(mu_);
  return url_;
}

void AdminAddress::set(std::string url) {
  std::lock_guard lk(mu_);
  url_ = std::move(url);
}

std::vector<std::string> Settings::allowed_origins() const {
  return {"http://127.0.0.1:" + std::to_string(port), "http://localhost:" + std::to_string(port)};
}

std::string Settings::local_base_url() const {
  return "http://" + std::string(CLIENT_HOST) + ":" + std::to_string(port);
}

std::string server_ready_line(int port) {
  return "[启动] 服务已就绪 http://" + std::string(CLIENT_HOST) + ":" + std::to_string(port);
}

namespace {

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The bare host of an address: no scheme, user, port, path or brackets.
std::string bare_host_of(std::string_view url) {
  auto start = url.find("://");
  if (start != std::string_view::npos) url.remove_prefix(start + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // Cutting after the last '@' drops any user information before the host.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its inner colons: "[::1]:8080" gives "::1".
  if (!url.empty() && url.front() == '[') return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

bool is_ipv4_literal(std::string_view host) {
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::string registrable_domain(std::string_view host_or_url) {
  auto host = core::to_lower_ascii(bare_host_of(host_or_url));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // An address has no domain above it; IPv6 ones keep their colons.
  if (host.find(':') != std::string::npos || is_ipv4_literal(host)) return host;
  auto last_dot = host.rfind('.');
  // A host with no dot, or only a leading one, is returned whole; this check also keeps last_dot -
  // 1 from wrapping below.
  if (last_dot == std::string::npos || last_dot == 0) return host;
  auto previous_dot = host.rfind('.', last_dot - 1);
  return previous_dot == std::string::npos ? host : host.substr(previous_dot + 1);
}

Settings resolve_settings(const EnvLookup& env) {
  Settings s;
  if (auto v = env(ENV_PORT); v && !core::trim(*v).empty()) {
    auto t = core::trim(*v);
    int port = 0;
    // The whole trimmed text must parse: "80a", "0" and "70000" all throw, while " 8080 " is
    // accepted.
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (ec != std::errc() || ptr != t.data() + t.size() || port < 1 || port > 65535)
      throw std::invalid_argument(std::string(ENV_PORT) + " must be a port number between 1 and 65535");
    s.port = port;
  }
  if (auto v = env(ENV_DEFAULT_ADMIN_SERVER_URL); v && !v->empty())
    s.default_admin_server_url = std::string(core::strip_trailing_slashes(*v));
  if (auto v = env(ENV_RH_BASE); v && !v->empty()) s.rh_base = std::string(core::strip_trailing_slashes(*v));
  if (auto v = env(ENV_RUNNINGHUB_CHECKIN_URL); v && !v->empty()) s.runninghub_checkin_url = *v;
  // The feed runs on the service's own domain (its addresses name other hosts
  // of it than the API's), so the whole registrable domain is accepted.
  s.allowed_ws_host_suffixes = {registrable_domain(s.rh_base)};

  // Update files come from the administration server's host unless overridden.
  s.update_base_url = s.default_admin_server_url;
  if (auto v = env(ENV_UPDATE_BASE_URL); v && !v->empty())
    s.update_base_url = std::string(core::strip_trailing_slashes(*v));
  // Starts from the update base's host; a non-empty list variable replaces it wholesale, e.g.
  // "a.com, ,b.com" gives {"a.com", "b.com"}.
  s.allowed_update_hosts = {host_of(s.update_base_url)};
  if (auto v = env(ENV_ALLOWED_UPDATE_HOSTS); v && !v->empty()) {
    s.allowed_update_hosts.clear();
    for (auto& h : core::split(*v, ',')) {
      auto t = core::trim(h);
      if (!t.empty()) s.allowed_update_hosts.emplace_back(t);
    }
  }

  // These two take the value whenever the variable exists, even when empty; an empty SEED_ACCOUNT
  // therefore replaces the default "admin".
  if (auto v = env("SEED_ACCOUNT")) s.seed_account = *v;
  if (auto v = env("SEED_PASSWORD")) s.seed_password = *v;
  if (auto v = env("TUTORIAL_FILE_PATH"); v && !core::trim(*v).empty()) {
    s.tutorial_file_path = *v;
    s.tutorial_from_env = true;
  }
  if (auto v = env("CLIENT_EDGE_UPLOAD_GATEWAY_URL")) s.edge_upload_gateway_url = std::string(core::trim(*v));
  if (auto v = env(ENV_TEST_EXTRA_CA_FILE)) s.test_extra_ca_file = std::string(core::trim(*v));
  return s;
}

std::string resolve_admin_server_url(const Settings& settings, const std::optional<std::string>& config_file_url,
                                     const EnvLookup& env) {
  // Precedence rises from the default, to the file's non-empty value with trailing slashes
  // stripped, to ADMIN_SERVER_URL. That last one is used as given, even when empty, and is not
  // stripped.
  std::string url = settings.default_admin_server_url;
  if (config_file_url) {
    auto from_file = std::string(core::strip_trailing_slashes(*config_file_url));
    if (!from_file.empty()) url = from_file;
  }
  if (auto v = env("ADMIN_SERVER_URL")) url = *v;
  return url;
}

void reapply_config_admin_url(AdminAddress& address, const std::optional<std::string>& config_file_url,
                              const EnvLookup& env) {
  // Any ADMIN_SERVER_URL, even an empty one, pins the address. A missing file URL, or one that is
  // empty after stripping, leaves the current address unchanged.
  if (env("ADMIN_SERVER_URL")) return;
  if (!config_file_url) return;
  auto from_file = std::string(core::strip_trailing_slashes(*config_file_url));
  if (!from_file.empty()) address.set(from_file);
}

// Each duration is multiplied and then truncated toward zero. With factor 0.01, 5000 ms becomes 50
// ms and 750 ms becomes 7 ms. readiness_probes is a count and stays. A duration added to Timings
// is scaled only if it appears in one of the lists below.
Timings Timings::scaled(double factor) const {
  Timings t = *this;
  auto scale = [factor](std::chrono::milliseconds& d) {
    d = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * factor));
  };
  // One list of every duration, kept compact.
  // clang-format off
  for (auto* d : {&t.readiness_probe_timeout, &t.readiness_retry_pause, &t.splash_draw_limit,
                  &t.child_terminate_grace, &t.child_exit_status_wait, &t.admin_connect_timeout, &t.admin_read_timeout,
                  &t.admin_reachable_cache, &t.connectivity_watch_period, &t.status_connect_timeout,
                  &t.status_read_timeout, &t.status_refresh_timeout, &t.register_connect_timeout,
                  &t.register_read_timeout, &t.rh_poll_interval, &t.rh_task_time_limit, &t.rh_request_timeout,
                  &t.rh_long_request_timeout, &t.rh_queue_status_timeout, &t.rh_retry_pause_step,
                  &t.rh_retry_pause_max, &t.rh_download_timeout, &t.rh_download_retry_step,
                  &t.rh_download_retry_max, &t.rh_queue_full_wait_base, &t.rh_queue_full_wait_step,
                  &t.rh_queue_full_wait_max, &t.rh_submit_retry_pause, &t.rate_limit_cleanup_interval,
                  &t.realtime_connect_timeout, &t.realtime_receive_timeout, &t.realtime_reconnect_pause_step,
                  &t.realtime_reconnect_pause_max, &t.local_upscale_time_limit, &t.local_upscale_cancel_check,
                  &t.local_upscale_reader_grace, &t.batch_queue_wait, &t.batch_worker_stop_grace,
                  &t.middle_button_poll, &t.dialog_helper_time_limit,
                  &t.rh_ai_queue_full_pause, &t.rh_ai_poll_interval, &t.rh_ai_fast_poll_interval,
                  &t.rh_ai_min_poll_interval, &t.rh_ai_poll_time_limit})
    scale(*d);
  // clang-format on
  for (auto* d : {&t.image_generation_submit_connect_timeout, &t.image_generation_submit_read_timeout,
                  &t.image_generation_status_connect_timeout, &t.image_generation_status_read_timeout,
                  &t.image_generation_download_connect_timeout, &t.image_generation_download_read_timeout,
                  &t.image_generation_upload_connect_timeout, &t.image_generation_upload_read_timeout})
    scale(*d);
  // Every entry of each retry-delay array is scaled, not just the first.
  for (auto* delays : {&t.image_generation_status_read_retry_delays, &t.image_generation_download_read_retry_delays,
                       &t.image_generation_edge_grant_retry_delays})
    for (auto& d : *delays) scale(d);
  return t;
}

Timings resolve_timings(const EnvLookup& env) {
  Timings t;
  if (auto v = env(ENV_TIME_SCALE); v && !core::trim(*v).empty()) {
    double f = 0;
    try {
      // std::stod reads a numeric prefix, so "2x" gives 2, while text with no number throws and
      // falls back to 0, which is then rejected.
      f = std::stod(std::string(core::trim(*v)));
    } catch (const std::exception&) {
      f = 0;
    }
    // Accepts only values in (0, 1000]. NaN fails !(f > 0), and 0 or a negative number throws as
    // well.
    if (!(f > 0) || f > 1000) throw std::invalid_argument(std::string(ENV_TIME_SCALE) + " must be a positive number");
    t = t.scaled(f);
  }
  return t;
}

bool rate_limit_disabled(const EnvLookup& env) {
  auto v = env("DISABLE_RATE_LIMIT");
  // Only the exact value "1" disables limiting; "true" or "1 " does not.
  return v && *v == "1";
}

}  // namespace lumidrel::config
