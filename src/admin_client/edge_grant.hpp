#pragma once
// The rules of an edge grant, pure and apart from the client that asks for
// one: which gateway addresses and paths a grant may name, the grant as the
// page may see it (built field by field from the server's answer), and how
// long this process remembers a grant it was handed.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::admin_client {

inline constexpr std::size_t EDGE_GRANT_MAX_TOKEN_LENGTH = 4096;  // characters of access token
inline constexpr std::size_t EDGE_GRANT_MAX_PATH_LENGTH = 512;    // characters of gateway URL or path
inline constexpr std::size_t EDGE_GRANT_MAX_ID_LENGTH = 256;      // grant id, edge job id
inline constexpr std::size_t EDGE_GRANT_MAX_EXPIRY_LENGTH = 128;
inline constexpr std::int64_t EDGE_POLL_AFTER_MS_DEFAULT = 1500;
inline constexpr std::int64_t EDGE_POLL_AFTER_MS_MIN = 250;
inline constexpr std::int64_t EDGE_POLL_AFTER_MS_MAX = 10000;

// A grant is remembered until it expires plus a grace for clocks that
// disagree, for at most a day, and for an hour when the expiry cannot be read.
inline constexpr std::chrono::seconds EDGE_GRANT_EXPIRY_GRACE{300};
inline constexpr std::chrono::seconds EDGE_GRANT_DEFAULT_RETENTION{3600};
inline constexpr std::chrono::seconds EDGE_GRANT_MAX_RETENTION{86400};

// ---- the grant's rules --------------------------------------------------------------

// A gateway URL as a grant may name it: non-empty, at most 512 characters,
// http or https with a host, no user name, password, query or fragment, plain
// http only for ::1, 127.0.0.1 and localhost. The URL without its trailing
// "/", or nothing.
std::optional<std::string> edge_gateway_url(std::string_view value);
// A gateway path: non-empty, at most 512 characters, starting with "/" but
// not "//", no backslash, no "://", no control character, and every one of
// the required placeholders in it. The path, or nothing.
std::optional<std::string> edge_gateway_path(std::string_view value,
                                             std::initializer_list<std::string_view> required_placeholders = {});
// The grant as the page may see it, built from the server's answer field by
// field (nothing else passes): success, grant_id, access_token, gateway_url,
// submit_path, status_path (with "{job_id}"), result_path (with "{job_id}" and
// "{index}"), expires_at, poll_after_ms (default 1500, clamped to 250 to
// 10000), result_delivery ("worker-r2" or "legacy"), and when given edge_job_id
// and edge_status. Nothing when any rule is broken.
std::optional<nlohmann::json> safe_edge_grant_payload(const nlohmann::json& answer);
// An ISO 8601 time (date, optional time with optional fraction and zone;
// without a zone it is UTC), or nothing.
std::optional<std::chrono::system_clock::time_point> parse_grant_expiry(std::string_view text);
// Until when a grant handed over at `now` with this expires_at is remembered
// (at or before now: not at all).
std::chrono::system_clock::time_point edge_grant_kept_until(std::string_view expires_at,
                                                            std::chrono::system_clock::time_point now);

}  // namespace lumidrel::admin_client
