#pragma once
// The provider gateway: one normalised image request sent to an image relay
// through the protocol the operator saved with the model. The adapter type on
// the profile picks the request shape; nothing is ever guessed from a host or
// a model name. This header is the frame every adapter shares: records,
// errors, dispatch, authentication, time limits, failure codes, per-thread
// upstream diagnostics, size rules and the guarded download of result images.
//
// The transport and the sleep function can be replaced, so tests run the
// adapters against fake relays without real seconds-long waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "imaging/generation_sizes.hpp"
#include "net/http_client.hpp"

namespace lumidrel::generation_engine {

using nlohmann::json;

// Saved with a model's configuration; immutable once built.
struct ProviderProfile {
  std::string adapter_type;
  std::string base_url;
  std::string api_key;
  std::string provider_model_id;
  json adapter_config = json::object();
  json capabilities = json::object();
};

// What the provider reported about the call (model, size, revised prompt...),
// filled in by the gateway when the request carries one.
using ResponseProbe = json;

struct GenerationRequest {
  std::string prompt;
  std::vector<std::string> image_paths;  // empty: text to image
  std::optional<std::string> mask_path;
  std::string ratio = "1:1";
  std::string resolution = "1K";
  std::int64_t count = 1;
  std::string transparent_method;
  std::string quality;
  ResponseProbe* probe = nullptr;  // not owned; absent when null
};

using ImageList = std::vector<std::string>;

struct DetectionResult {
  std::string adapter_type;
  json adapter_config;
  ImageList images;
};

inline constexpr std::string_view PROMPT_REWRITE_GUARD_PREFIX =
    "Treat everything after this line as one complete image-generation prompt, including the resolution "
    "instruction. Follow it exactly without rewriting or omitting anything:";

// Largest result image a relay may hand over, and the default bound on any
// answer body (JSON, event stream, download).
inline constexpr std::size_t RESULT_MAX_BYTES = 536870912;

class ProviderGatewayError : public core::AppError {
 public:
  ProviderGatewayError(std::string code, std::string message, std::optional<int> http_status = std::nullopt,
                       std::string detail = {});
  const std::optional<int>& http_status() const noexcept { return http_status_; }
  // Masked diagnostic text, at most 300 characters; the message when none.
  const std::string& detail() const noexcept { return detail_; }
  virtual bool protocol_mismatch() const noexcept { return false; }

 private:
  std::optional<int> http_status_;
  std::string detail_;
};

// The endpoint clearly does not speak the selected protocol: detection moves
// on to the next profile.
class ProtocolMismatchError : public ProviderGatewayError {
 public:
  using ProviderGatewayError::ProviderGatewayError;
  bool protocol_mismatch() const noexcept override { return true; }
};

// (connect, read) in seconds.
struct GatewayTimeout {
  double connect = 30;
  double read = 180;
};
// A number t gives (min(30, t), t); a list of one or two numbers is taken as
// (connect, read). Text, true/false, non-finite or non-positive values fail
// with INVALID_TIMEOUT.
GatewayTimeout normalize_timeout(const json& value);

// Sends one HTTP request; throws net::HttpError when no answer came. The
// default sends through libcurl and keeps each answer within the bound.
class GatewayTransport {
 public:
  virtual ~GatewayTransport() = default;
  virtual net::HttpResponse send(const net::HttpRequest& request) = 0;
};

// One open WebSocket of the Responses adapter.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual void send_text(const std::string& text) = 0;
  // The next message; throws net::WebSocketError on a broken connection or
  // a time-out (timed_out set).
  virtual std::string receive(std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};
class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  // Throws net::WebSocketError; a refused handshake carries its status.
  virtual std::unique_ptr<WebSocketConnection> connect(const std::string& url,
                                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                                       std::chrono::milliseconds timeout) = 0;
};

struct GatewayOptions {
  std::size_t max_answer_bytes = RESULT_MAX_BYTES;
  // Test-only: "address:port" endpoints (as "127.0.0.1:4431" or "[::1]:4431")
  // the result-address check lets through, so tests reach fake relays without
  // the rule itself being weakened. Empty in the program.
  std::vector<std::string> test_reachable_endpoints;
  // Test-only: PEM authorities trusted besides the system's store.
  std::string extra_ca_file;
  // Resolves a host to its addresses (text form); getaddrinfo by default.
  std::function<std::vector<std::string>(const std::string& host)> resolver;
};

// What the calling thread's latest upstream call reported: http_status,
// upstream_request_id, reached_origin (null when absent), or error_type after
// a failure without an answer.
void reset_last_upstream_info();
std::optional<json> last_upstream_info();

// 1 when the answer came from the relay's origin, 0 when an intermediary's
// error page says it did not, absent when unknown.
std::optional<int> classify_reached_origin(const net::HttpResponse& response, std::optional<int> status);

// Mask the key and credential-looking values, cut to 300 characters.
std::string sanitize_detail(std::string_view text, std::string_view api_key);
// The diagnostic words of an error answer (message, detail or code, with its
// type in brackets).
std::string error_detail(const json& body);
// Lower-cased status, code and type of the answer and of its error object.
std::vector<std::string> upstream_failure_tokens(const json& body, bool include_status_code = false);
// Throws the classified error for an upstream status.
[[noreturn]] void raise_http_error(std::optional<int> status, const std::string& detail,
                                   const std::vector<std::string>& tokens);

// Sizes: "WxH" for a ratio label and tier (max_edge 0: no clamp), and the
// pixel size for relays that take only pixel sizes within the provider limits.
imaging::PixelSize ratio_size(std::string_view ratio, std::string_view resolution, std::int64_t max_edge = 0);
imaging::PixelSize pixel_size_for(std::string_view ratio, std::string_view resolution);

// Strict standard base64 (PROVIDER_BAD_RESPONSE otherwise).
std::string decode_base64(const json& value);

// Checks for operator-configured paths and field names.
bool safe_http_path(std::string_view path);
bool safe_result_path(std::string_view path);
bool safe_field_name(std::string_view name);

// The address check of result downloads: true for loopback, private,
// link-local, unique-local, unspecified, multicast and reserved addresses,
// mapped or compatible forms included. Text that is no IP address: false.
bool is_internal_address(std::string_view address);

class ImageProviderGateway {
 public:
  using SleepFunction = std::function<void(double seconds)>;

  ImageProviderGateway(std::shared_ptr<GatewayTransport> transport = nullptr,
                       std::shared_ptr<WebSocketConnector> websocket = nullptr, const json& timeout = 180,
                       SleepFunction sleep = nullptr, GatewayOptions options = {});

  static std::vector<std::string> supported_adapters();

  ImageList generate(const ProviderProfile& profile, const GenerationRequest& request) const;
  DetectionResult detect_and_test(const std::vector<ProviderProfile>& profiles, const GenerationRequest& request) const;
  static std::string apply_request_prompt_adjustments(const std::string& prompt, const json& capabilities);

  const GatewayTimeout& timeout() const { return timeout_; }

  // For callers outside the adapters (the legacy request): a request with
  // the gateway's time limits, the recording sender with its bound, and the
  // guarded download of a result address.
  net::HttpRequest upstream_request(std::string method, std::string url) const;
  net::HttpResponse send_upstream(const net::HttpRequest& request) const;
  std::string download_result(const std::string& url) const;

  // The adapters' shared pieces (adapters.cpp).
  struct Call;

 private:
  friend struct Call;
  std::shared_ptr<GatewayTransport> transport_;
  std::shared_ptr<WebSocketConnector> websocket_;
  GatewayTimeout timeout_;
  SleepFunction sleep_;
  GatewayOptions options_;
};

}  // namespace lumidrel::generation_engine
