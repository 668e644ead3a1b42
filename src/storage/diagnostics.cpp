/*
 * Builds and appends JSON diagnostic events and supplies the helpers they use: redaction by key
 * name, bounding of page data, and the exception's type and chain as text. write_diagnostic_event
 * takes one clock reading for both the trace id and the timestamp. It redacts request_json and
 * extra, adds exception fields when an error is given, and appends a single line. Every failure is
 * caught, so the id is always returned. bound_diagnostic_value is not applied inside
 * write_diagnostic_event; data must be bounded before it is put in the event.
 */
#include "storage/diagnostics.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <system_error>
#include <typeinfo>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::storage {

namespace fs = std::filesystem;

fs::path get_client_error_log_path(const fs::path& base_dir) {
  std::error_code ec;
  // If current_path fails, dir stays empty and the result is the bare file name, relative to
  // wherever the process runs.
  fs::path dir = base_dir.empty() ? fs::current_path(ec) : base_dir;
  return dir / std::string(config::CLIENT_ERROR_LOG_FILE_NAME);
}

bool is_sensitive_key(std::string_view key) {
  // Substring matching after lowercasing and mapping hyphens; "X-Api-Key" becomes "x_api_key" and
  // matches "api_key", and "user_password_hint" matches "password".
  std::string k = core::to_lower_ascii(key);
  for (auto& c : k)
    if (c == '-') c = '_';
  // "api-token" can never match once hyphens are read as underscores; "token"
  // covers it.
  static constexpr std::array<std::string_view, 10> kMarkers = {
      "password", "passwd", "pwd", "token", "authorization", "api_key", "apikey", "api-token", "rh_api_key", "secret"};
  for (auto m : kMarkers)
    if (k.find(m) != std::string::npos) return true;
  return false;
}

ordered_json redact_sensitive(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : value.items())
      out[k] = is_sensitive_key(k) ? ordered_json("[REDACTED]") : redact_sensitive(v);
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : value) out.push_back(redact_sensitive(v));
    return out;
  }
  // Only key names decide: scalar values, strings included, come back as they are.
  return value;
}

ordered_json bound_diagnostic_value(const ordered_json& value, int depth) {
  // Depth starts at 0 for the top value; with a maximum of 3, levels 0, 1 and 2 keep their shape
  // and every value at level 3, scalar or not, becomes "[TRUNCATED]".
  if (depth >= DIAGNOSTIC_MAX_DEPTH) return "[TRUNCATED]";
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    std::size_t kept = 0;
    for (const auto& [k, v] : value.items()) {
      // The post-increment compares before counting, so exactly DIAGNOSTIC_MAX_KEYS members (32)
      // are kept and the 33rd ends the loop.
      if (kept++ == DIAGNOSTIC_MAX_KEYS) break;
      // Two keys that agree in their first DIAGNOSTIC_MAX_KEY_LENGTH characters become one member,
      // and the later value wins.
      out[core::utf8_truncate(k, DIAGNOSTIC_MAX_KEY_LENGTH)] = bound_diagnostic_value(v, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : value) {
      // The size is checked before each push, so at most DIAGNOSTIC_MAX_ITEMS (32) items are kept.
      if (out.size() == DIAGNOSTIC_MAX_ITEMS) break;
      out.push_back(bound_diagnostic_value(v, depth + 1));
    }
    return out;
  }
  if (value.is_string()) return core::utf8_truncate(value.get_ref<const std::string&>(), DIAGNOSTIC_MAX_STRING_LENGTH);
  if (value.is_number() || value.is_boolean() || value.is_null()) return value;
  // Any remaining type, such as binary, is dumped as text with bad UTF-8 replaced, then cut like a
  // string.
  return core::utf8_truncate(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             DIAGNOSTIC_MAX_STRING_LENGTH);
}

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the unique_ptr releases it with std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

namespace {
void append_chain(std::string& out, const std::exception& e, int depth) {
  out += exception_type_name(e) + ": " + e.what();
  // Caps recursion: at depth 16 the error itself is still written, but its nested error is not
  // followed, so at most 17 entries appear.
  if (depth >= 16) return;
  try {
    // Rethrows only when e also derives from std::nested_exception; otherwise it returns and the
    // chain ends here.
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    out += "\nCaused by: ";
    append_chain(out, nested, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown error";
  }
}
}  // namespace

std::string format_exception_chain(const std::exception& e) {
  // C++ errors carry no stack; what we can give is the error and every error
  // it was raised from (std::throw_with_nested), outermost first.
  std::string out;
  append_chain(out, e, 0);
  return out;
}

namespace {

std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // strftime returns 0 when the text does not fit; both formats used here (14 and 20 characters)
  // fit in the 32-byte buffer.
  auto n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string short_random_hex() {
  try {
    // random_hex(4) gives 8 hex digits, the same length as the fallback below.
    return core::random_hex(4);
  } catch (...) {
    // The id only has to be hard to confuse, not secret.
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) out += kHex[rd() % 16];
    return out;
  }
}

void append_line(const fs::path& log_path, const std::string& line) {
  if (log_path.has_parent_path()) {
    std::error_code ec;
    // An error creating the folder is ignored; append_to_file then fails and reports it.
    fs::create_directories(log_path.parent_path(), ec);
  }
  // One write call per event: with O_APPEND every line lands whole at the end,
  // even while another process appends to the same file.
  core::append_to_file(log_path, line);
}

}  // namespace

std::string write_diagnostic_event(const DiagnosticEvent& ev, const fs::path& base_dir) {
  const std::time_t now = std::time(nullptr);
  std::string id;
  try {
    // The id has the form of 14 UTC digits, a dash and 8 hex digits; if building it throws, the
    // fixed id "diag-unknown" is used.
    id = utc_text(now, "%Y%m%d%H%M%S") + "-" + short_random_hex();
  } catch (...) {
    id = "diag-unknown";
  }
  try {
    ordered_json line = ordered_json::object();
    line["timestamp"] = utc_text(now, "%Y-%m-%dT%H:%M:%SZ");
    line["trace_id"] = id;
    line["event"] =
        ev.event.empty() ? std::string("unknown_event") : core::utf8_truncate(ev.event, DIAGNOSTIC_MAX_EVENT_LENGTH);
    // The account goes in as given, neither redacted nor truncated.
    line["account"] = ev.account;
    if (ev.request_json) line["request_json"] = redact_sensitive(*ev.request_json);
    // extra defaults to an empty object and is written only when it has members; a non-null scalar
    // is written as well, since empty() is false for it.
    if (!ev.extra.is_null() && !ev.extra.empty()) line["extra"] = redact_sensitive(ev.extra);
    if (ev.error) {
      line["exception_type"] = exception_type_name(*ev.error);
      line["exception_message"] = ev.error->what();
      // The traceback starts with the same outermost error already given in the two fields above.
      line["traceback"] = format_exception_chain(*ev.error);
    }
    // Invalid UTF-8 is replaced rather than refused: the event must be written.
    append_line(get_client_error_log_path(base_dir),
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    // The console write has its own try so that even a failing console cannot make this function
    // throw.
    try {
      core::console_line(std::string("[诊断] 写入 client_error.log 失败: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      core::console_line("[诊断] 写入 client_error.log 失败: 未知错误");
    } catch (...) {
    }
  }
  // Returned whether or not the line reached the file.
  return id;
}

}  // namespace lumidrel::storage
