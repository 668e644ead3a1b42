#pragma once
// Diagnostic events: one JSON object a line in "client_error.log", the file a
// user sends back when something fails. Every process appends to it; secrets
// are redacted before anything reaches the disk, and each event carries a
// short id the page can show and the user can quote.
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::storage {

using ordered_json = nlohmann::ordered_json;

// Bounds of page-supplied data.
inline constexpr std::size_t DIAGNOSTIC_MAX_CONTENT_LENGTH = 16384;
inline constexpr int DIAGNOSTIC_MAX_DEPTH = 3;
inline constexpr std::size_t DIAGNOSTIC_MAX_KEYS = 32;
inline constexpr std::size_t DIAGNOSTIC_MAX_KEY_LENGTH = 120;
inline constexpr std::size_t DIAGNOSTIC_MAX_ITEMS = 32;
inline constexpr std::size_t DIAGNOSTIC_MAX_STRING_LENGTH = 1000;
inline constexpr std::size_t DIAGNOSTIC_MAX_EVENT_LENGTH = 120;

// base_dir / "client_error.log"; the working directory when base_dir is empty.
std::filesystem::path get_client_error_log_path(const std::filesystem::path& base_dir = {});

// True for keys naming passwords, tokens, keys and secrets ("-" read as "_",
// case ignored).
bool is_sensitive_key(std::string_view key);
// Every member under a sensitive key, at any depth, becomes "[REDACTED]".
ordered_json redact_sensitive(const ordered_json& value);
// Cuts page-supplied data to the bounds above; below depth 3 values become
// "[TRUNCATED]".
ordered_json bound_diagnostic_value(const ordered_json& value, int depth = 0);

struct DiagnosticEvent {
  std::string event;
  std::string account;
  const std::exception* error = nullptr;
  std::optional<ordered_json> request_json;
  ordered_json extra = ordered_json::object();
};

// Appends the event and returns its diagnostic id. Never throws: a failure to
// write is printed to the console and the id is returned all the same.
std::string write_diagnostic_event(const DiagnosticEvent& event, const std::filesystem::path& base_dir = {});

// The error's dynamic type, demangled.
std::string exception_type_name(const std::exception& e);
// The error with the chain of errors nested inside it, one per line.
std::string format_exception_chain(const std::exception& e);

}  // namespace lumidrel::storage
