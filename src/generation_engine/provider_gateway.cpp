/*
 * Turns a provider profile and a generation request into images. generate picks one of six adapter
 * functions by the profile's adapter type and hands it a per-call Call object. The Call builds
 * authenticated requests with the gateway's time limits, sends them through the gateway's
 * transport, records what it learned about the upstream in this thread's diagnostics, and maps
 * failed answers to coded ProviderGatewayError values. Result images given by address go through
 * download_image, which checks the scheme, the host whitelist and every resolved address before it
 * pins the connection to one checked address. The time limits are normalised once, when the
 * gateway is built, and all calls share them.
 */
#include "generation_engine/provider_gateway.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "generation_engine/gateway_call.hpp"
#include "net/websocket_client.hpp"

namespace lumidrel::generation_engine {

namespace {

// Cap, in UTF-8 characters, on the text sanitize_detail returns.
constexpr std::size_t DETAIL_MAX_CHARS = 300;
// download_image runs hops 0 through 5: at most six requests, so five redirects are followed and a
// sixth ends in "too many redirects".
constexpr int MAX_REDIRECTS = 5;
// Bodies nested deeper than this are never handed to the JSON parser: response_json refuses them
// and raise_for_status treats them as carrying no JSON.
constexpr std::size_t MAX_JSON_DEPTH = 64;

// Timeout codes map to UpstreamTimeout and the configuration and option codes to InvalidValue;
// every other code, including one not listed, counts as an upstream failure.
core::ErrorKind kind_for(const std::string& code) {
  if (code == "PROVIDER_TIMEOUT") return core::ErrorKind::UpstreamTimeout;
  if (code == "INVALID_ADAPTER_CONFIG" || code == "INVALID_TIMEOUT" || code == "UNSUPPORTED_ADAPTER" ||
      code == "PROVIDER_NOT_CONFIGURED" || code == "INVALID_RATIO" || code == "INVALID_RESOLUTION" ||
      code == "UNSUPPORTED_MASK")
    return core::ErrorKind::InvalidValue;
  return core::ErrorKind::UpstreamFailure;
}

// Always throws, with no HTTP status; an empty detail becomes the message itself in the error's
// constructor.
[[noreturn]] void bad_response(const std::string& message, const std::string& detail = {}) {
  throw ProviderGatewayError("PROVIDER_BAD_RESPONSE", message, std::nullopt, detail);
}

// A config that is null, an array or a scalar reads as an empty object, so callers can call find
// on it. The static empty object outlives every Call, so the reference stays valid.
const json& config_of(const ProviderProfile& p) {
  static const json empty = json::object();
  return p.adapter_config.is_object() ? p.adapter_config : empty;
}

// The thread's latest upstream call: parallel jobs each see their own.
thread_local std::optional<json> t_last_upstream_info;

// The default transport, used when the gateway gets none. Its limit is the gateway's
// max_answer_bytes.
class CurlTransport : public GatewayTransport {
 public:
  explicit CurlTransport(std::size_t limit) : limit_(limit) {}
  net::HttpResponse send(const net::HttpRequest& request) override {
    // The request is const, so the body sink is installed on a copy.
    net::HttpRequest rq = request;
    // Each piece is counted as it comes, so an endless or oversized answer
    // ends the transfer at the bound instead of filling memory.
    std::string body;
    std::size_t limit = limit_;
    rq.body_sink = [&body, limit](const net::HttpResponse&, std::string_view piece) {
      // The check runs before the append, so the held body never passes the limit and a body of
      // exactly the limit is accepted. With a limit of 10, 8 bytes held and a 3-byte piece, the
      // transfer throws.
      if (body.size() + piece.size() > limit)
        throw ProviderGatewayError("PROVIDER_RESPONSE_TOO_LARGE", "中转返回的文件过大", std::nullopt,
                                   "answer longer than " + std::to_string(limit) + " bytes");
      body.append(piece);
    };
    // A request pinned to a checked address goes on a connection of its own:
    // a pooled connection might lead to another address of the same name.
    net::HttpResponse response = rq.resolve.empty() ? client_.perform(rq) : net::http_request(rq);
    // The sink collected the body, so the collected pieces replace whatever body the response
    // object carries.
    response.body = std::move(body);
    return response;
  }

 private:
  std::size_t limit_;
  net::HttpClient client_;
};

// Adapts the WebSocket client to the gateway's connection interface. limit is the connect timeout,
// and it is reused as the time limit for each send.
class BeastConnection : public WebSocketConnection {
 public:
  void send_text(const std::string& text) override { client.send_text(text, limit); }
  std::string receive(std::chrono::milliseconds timeout) override {
    auto m = client.receive(timeout);
    // A receive that yields no message is turned into an exception, so callers never handle a
    // missing message.
    if (!m) throw net::WebSocketError("no message within the time limit", true);
    return std::move(m->data);
  }
  void close() override { client.close(); }
  net::WebSocketClient client;
  std::chrono::milliseconds limit{0};
};

// max_message is the gateway's max_answer_bytes, passed on as the client's bound on incoming
// messages.
class BeastConnector : public WebSocketConnector {
 public:
  explicit BeastConnector(std::size_t max_message) : max_message_(max_message) {}
  std::unique_ptr<WebSocketConnection> connect(const std::string& url,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               std::chrono::milliseconds timeout) override {
    auto c = std::make_unique<BeastConnection>();
    // Set before connecting, so every later send on this connection uses the same limit as the
    // connect.
    c->limit = timeout;
    c->client.connect(url, timeout, headers, max_message_);
    return c;
  }

 private:
  std::size_t max_message_;
};

// Returns each IPv4 and IPv6 address of the name as text, in resolver order. A failed lookup
// returns an empty list, which download_image refuses as a host that does not resolve.
std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return {};
  std::vector<std::string> out;
  for (auto* ai = result; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // One address can come back in several entries. Only its first appearance is kept, so the
    // first address listed is the resolver's first.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(result);
  return out;
}

std::string host_for_url(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Matches the name exactly, so callers pass names in lower case. A missing header gives an empty
// string, which every caller treats as absent.
std::string lower_header(const net::HttpResponse& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// A redirect's Location taken against the address it came from.
std::string join_location(const net::HttpUrl& from, const std::string& location) {
  // An absolute http or https Location is taken as is. download_image still refuses the http one
  // on the next hop.
  if (location.rfind("https://", 0) == 0 || location.rfind("http://", 0) == 0) return location;
  // The origin always carries an explicit port, even the default one.
  std::string origin = from.scheme + "://" + host_for_url(from.host) + ":" + std::to_string(from.port);
  // A scheme-relative Location keeps the scheme of the address it came from.
  if (location.rfind("//", 0) == 0) return from.scheme + ":" + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  // A relative Location replaces the last path segment: from "/a/b.png", "c.png" becomes origin +
  // "/a/c.png".
  auto slash = from.path.rfind('/');
  return origin + from.path.substr(0, slash + 1) + location;
}

}  // namespace

// The error kind is derived from the code, and an empty detail falls back to the message.
ProviderGatewayError::ProviderGatewayError(std::string code, std::string message, std::optional<int> http_status,
                                           std::string detail)
    : AppError(kind_for(code), message, code),
      http_status_(http_status),
      detail_(detail.empty() ? std::move(message) : std::move(detail)) {}

// ---------------------------------------------------------------------------
// Time limits

GatewayTimeout normalize_timeout(const json& value) {
  // Accepts a positive finite number, or an array of one or two of them. Booleans, strings, NaN,
  // infinities, zero and negatives are all refused.
  auto invalid = [] { return ProviderGatewayError("INVALID_TIMEOUT", "中转超时设置无效"); };
  auto number = [&](const json& v) {
    if (!v.is_number()) throw invalid();
    double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) throw invalid();
    return d;
  };
  // A single number caps the connect limit at 30 seconds and keeps the full value for reading: 120
  // gives connect 30 and read 120, while 10 gives 10 and 10.
  if (value.is_number()) {
    double t = number(value);
    return {std::min(30.0, t), t};
  }
  // A one-element array uses its value for both limits, and a two-element array gives connect then
  // read. Neither form is capped at 30 seconds.
  if (value.is_array() && (value.size() == 1 || value.size() == 2)) {
    double connect = number(value[0]);
    double read = value.size() == 2 ? number(value[1]) : connect;
    return {connect, read};
  }
  throw invalid();
}

// ---------------------------------------------------------------------------
// Diagnostics

void reset_last_upstream_info() { t_last_upstream_info.reset(); }
// A copy of this thread's record. It is empty before any send on the thread and at the start of
// each send.
std::optional<json> last_upstream_info() { return t_last_upstream_info; }

// Gives 1 or 0 to store as reached_origin, or no value when it cannot tell. Without a status there
// is no value. With an HTML content type, 524 gives 1, 502 and 503 give 0, and any other status
// gives no value. Any other non-empty content type gives 1, and no content type gives no value.
std::optional<int> classify_reached_origin(const net::HttpResponse& response, std::optional<int> status) {
  if (!status) return std::nullopt;
  std::string type = core::to_lower_ascii(core::trim(lower_header(response, "content-type")));
  if (type.rfind("text/html", 0) == 0) {
    if (*status == 524) return 1;
    if (*status == 502 || *status == 503) return 0;
    return std::nullopt;
  }
  if (!type.empty()) return 1;
  return std::nullopt;
}

// Masking runs in three stages: every literal occurrence of the key becomes "***"; the values
// after key-like words followed by ':' or '=' are masked; then invalid UTF-8 is replaced and the
// text cut to 300 characters. For example, {"api_key": "abc123"} becomes {"api_key": "***"}, and
// "Authorization: Bearer xyz" becomes "Authorization: Bearer ***".
std::string sanitize_detail(std::string_view text, std::string_view api_key) {
  std::string s(text);
  if (!api_key.empty()) s = core::replace_all(std::move(s), api_key, "***");
  // Words are matched in a lower-cased copy, so matching ignores case while the output keeps the
  // original letters. ASCII lowering keeps the length, so indices line up between the two strings.
  const std::string lower = core::to_lower_ascii(s);
  static constexpr std::array<std::string_view, 6> words = {"authorization", "api_key", "api-key",
                                                            "apikey",        "token",   "key"};
  auto skip_fill = [&](std::size_t p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '"' || s[p] == '\'' || s[p] == '\t')) ++p;
    return p;
  };
  auto value_end = [&](std::size_t p) {
    while (p < s.size() && s[p] != ' ' && s[p] != '"' && s[p] != '\'' && s[p] != ',' && s[p] != '&' && s[p] != ';' &&
           s[p] != '}' && s[p] != '\t' && s[p] != '\n' && s[p] != '\r')
      ++p;
    return p;
  };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool masked = false;
    // Words are tried in order at each position, and the first that leads to a non-empty value
    // wins. A word with no ':' or '=' after it, or with an empty value, is copied one character at
    // a time like any other text.
    for (auto word : words) {
      if (lower.compare(i, word.size(), word) != 0) continue;
      std::size_t p = skip_fill(i + word.size());
      if (p >= s.size() || (s[p] != ':' && s[p] != '=')) continue;
      p = skip_fill(p + 1);
      // The bearer scheme word itself is kept, and only the token after it is masked.
      if (word == "authorization" && lower.compare(p, 6, "bearer") == 0) p = skip_fill(p + 6);
      std::size_t end = value_end(p);
      if (end == p) continue;
      out.append(s, i, p - i);
      out += "***";
      i = end;
      masked = true;
      break;
    }
    if (!masked) out += s[i++];
  }
  return core::utf8_truncate(core::utf8_replace_invalid(out), DETAIL_MAX_CHARS);
}

// An "error" string is the whole detail. Otherwise the detail is built from the "error" object, or
// from the body itself when that is missing: message, else detail, else code, with [type] (or
// [code]) appended unless the text already holds it. {"error":{"message":"bad
// size","type":"invalid_request_error"}} gives "bad size [invalid_request_error]", while
// {"code":"x"} gives just "x". Non-string values are dumped as JSON, and a body that is not an
// object gives an empty string.
std::string error_detail(const json& body) {
  if (!body.is_object()) return {};
  auto eit = body.find("error");
  if (eit != body.end() && eit->is_string()) return eit->get<std::string>();
  const json& err = (eit != body.end() && eit->is_object()) ? *eit : body;
  auto word = [&](const char* key) -> std::string {
    auto it = err.find(key);
    if (it == err.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string text = word("message");
  if (text.empty()) text = word("detail");
  if (text.empty()) text = word("code");
  std::string kind = word("type");
  if (kind.empty()) kind = word("code");
  if (!kind.empty() && text.find(kind) == std::string::npos) text += (text.empty() ? "" : " ") + ("[" + kind + "]");
  return text;
}

// Collects the top-level status, code and type, optionally status_code, then the same three keys
// inside an "error" object. Each value is trimmed and lower-cased, and only strings and numbers
// are taken. raise_http_error compares these tokens by whole-word equality.
std::vector<std::string> upstream_failure_tokens(const json& body, bool include_status_code) {
  std::vector<std::string> tokens;
  auto take = [&](const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    std::string v;
    if (it->is_string())
      v = it->get<std::string>();
    else if (it->is_number())
      v = it->dump();
    else
      return;
    v = core::to_lower_ascii(core::trim(v));
    if (!v.empty()) tokens.push_back(v);
  };
  if (!body.is_object()) return tokens;
  for (const char* k : {"status", "code", "type"}) take(body, k);
  if (include_status_code) take(body, "status_code");
  auto eit = body.find("error");
  if (eit != body.end() && eit->is_object())
    for (const char* k : {"status", "code", "type"}) take(*eit, k);
  return tokens;
}

// Always throws. Both the code and the user message are chosen from the status, and the detail is
// carried through unchanged.
void raise_http_error(std::optional<int> status, const std::string& detail, const std::vector<std::string>& tokens) {
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (const auto& t : tokens)
      for (auto w : words)
        if (t == w) return true;
    return false;
  };
  const std::string d = detail;
  if (!status) throw ProviderGatewayError("PROVIDER_FAILED", "中转请求失败", status, d);
  int s = *status;
  if (s == 401 || s == 403) throw ProviderGatewayError("AUTH_FAILED", "中转鉴权失败，请检查 API Key", s, d);
  // On 404 and 405, a model marker found anywhere in the lower-cased detail means
  // MODEL_UNAVAILABLE, and anything else means PROTOCOL_MISMATCH. Both are ProtocolMismatchError,
  // the type whose errors detect_and_test can move past. The non-ASCII markers are matched as raw
  // bytes, since ASCII lowering leaves them unchanged.
  if (s == 404 || s == 405) {
    static constexpr std::array<std::string_view, 13> markers = {"model_not_found",
                                                                 "is not supported by any configured account",
                                                                 "not supported by any configured account",
                                                                 "no available channel",
                                                                 "无可用渠道",
                                                                 "无可用分组",
                                                                 "模型不存在",
                                                                 "模型已更名",
                                                                 "模型已下线",
                                                                 "请使用最新模型名",
                                                                 "does not exist",
                                                                 "unknown model",
                                                                 "invalid model"};
    std::string lower = core::to_lower_ascii(d);
    for (auto m : markers)
      if (lower.find(m) != std::string::npos)
        throw ProtocolMismatchError("MODEL_UNAVAILABLE", "中转没有可用的该模型", s, d);
    throw ProtocolMismatchError("PROTOCOL_MISMATCH", "中转不支持当前接口格式", s, d);
  }
  if (s == 429) throw ProviderGatewayError("RATE_LIMITED", "中转请求过于频繁，请稍后重试", s, d);
  // Tokens must equal a word exactly. A token "invalid_request_error" gives UNSUPPORTED_OPTION,
  // but "content_policy_violation" matches neither list and falls to UPSTREAM_REJECTED.
  if (s == 400 || s == 415 || s == 422) {
    if (has({"violation"})) throw ProviderGatewayError("CONTENT_VIOLATION", "上游判定内容违规", s, d);
    if (has({"unsupported", "invalid_request", "unsupported_option", "invalid_request_error"}))
      throw ProviderGatewayError("UNSUPPORTED_OPTION", "中转不支持当前模型或生成参数", s, d);
    throw ProviderGatewayError("UPSTREAM_REJECTED", "上游拒绝了本次请求", s, d);
  }
  if (s >= 500) throw ProviderGatewayError("PROVIDER_FAILED", "中转服务暂时不可用", s, d);
  // Any status left over, such as 408, 409 or a status below 400 from a WebSocket handshake, gets
  // the generic failure.
  throw ProviderGatewayError("PROVIDER_FAILED", "中转请求失败", s, d);
}

// ---------------------------------------------------------------------------
// The gateway

ImageProviderGateway::ImageProviderGateway(std::shared_ptr<GatewayTransport> transport,
                                           std::shared_ptr<WebSocketConnector> websocket, const json& timeout,
                                           SleepFunction sleep, GatewayOptions options)
    : transport_(std::move(transport)),
      websocket_(std::move(websocket)),
      timeout_(normalize_timeout(timeout)),
      sleep_(std::move(sleep)),
      options_(std::move(options)) {
  // Missing collaborators get defaults. The transport and the WebSocket connector share one size
  // bound, max_answer_bytes.
  if (!transport_) transport_ = std::make_shared<CurlTransport>(options_.max_answer_bytes);
  if (!websocket_) websocket_ = std::make_shared<BeastConnector>(options_.max_answer_bytes);
  // The sleep function can be injected. The default returns at once for zero or negative seconds.
  if (!sleep_)
    sleep_ = [](double s) {
      if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
    };
  if (!options_.resolver) options_.resolver = system_resolve;
}

// The same six names as the dispatch table in generate.
std::vector<std::string> ImageProviderGateway::supported_adapters() {
  return {"openai_images",           "openai_images_relay", "openai_responses_image",
          "gemini_generate_content", "structured_http",     "async_task"};
}

// A truthy anti_rewrite capability puts the guard prefix and a newline before the prompt. Any
// other capabilities value leaves the prompt unchanged.
std::string ImageProviderGateway::apply_request_prompt_adjustments(const std::string& prompt,
                                                                   const json& capabilities) {
  if (capabilities.is_object()) {
    auto it = capabilities.find("anti_rewrite");
    if (it != capabilities.end() && core::truthy(*it)) return std::string(PROMPT_REWRITE_GUARD_PREFIX) + "\n" + prompt;
  }
  return prompt;
}

// The checks run in order: known adapter type, then base URL and key, then provider model id. The
// Call constructor can still refuse the auth setting before any request is sent.
ImageList ImageProviderGateway::generate(const ProviderProfile& profile, const GenerationRequest& request) const {
  std::string type(core::trim(profile.adapter_type));
  using Adapter = ImageList (*)(const Call&);
  // Built once and shared by every gateway. The captureless lambdas convert to the plain function
  // pointer type.
  static const std::map<std::string, Adapter, std::less<>> adapters = {
      {"openai_images", [](const Call& c) { return adapter_openai_images(c, false); }},
      {"openai_images_relay", [](const Call& c) { return adapter_openai_images(c, true); }},
      {"openai_responses_image", adapter_openai_responses_image},
      {"gemini_generate_content", adapter_gemini_generate_content},
      {"structured_http", adapter_structured_http},
      {"async_task", adapter_async_task},
  };
  auto it = adapters.find(type);
  if (it == adapters.end()) throw ProviderGatewayError("UNSUPPORTED_ADAPTER", "不支持的中转协议");
  if (core::trim(profile.base_url).empty() || core::trim(profile.api_key).empty())
    throw ProviderGatewayError("PROVIDER_NOT_CONFIGURED", "中转地址或 API Key 未配置");
  if (core::trim(profile.provider_model_id).empty())
    throw ProviderGatewayError("PROVIDER_NOT_CONFIGURED", "中转模型标识未配置");
  Call call(*this, profile, request);
  try {
    // Exceptions from the adapter are translated here. Gateway errors pass unchanged. Transport
    // errors become unreachable when the request was never sent, timeout (with the read limit in
    // seconds) when a timeout came after sending, and a network failure otherwise. Each detail is
    // masked with this profile's key.
    return it->second(call);
  } catch (const ProviderGatewayError&) {
    throw;
  } catch (const net::HttpError& e) {
    std::string detail = sanitize_detail(e.what(), profile.api_key);
    if (e.timed_out() && !e.request_sent())
      throw ProviderGatewayError("PROVIDER_UNREACHABLE", "无法连接中转服务，请检查 Base URL 与服务器网络", std::nullopt,
                                 detail);
    if (e.timed_out())
      throw ProviderGatewayError("PROVIDER_TIMEOUT", "中转请求超时（" + seconds_text(timeout_.read) + " 秒）",
                                 std::nullopt, detail);
    throw ProviderGatewayError("PROVIDER_FAILED", "中转网络请求失败", std::nullopt, detail);
  } catch (const net::WebSocketHandshakeError& e) {
    // A handshake rejection carries an HTTP status, so it gets the same mapping as a failed HTTP
    // answer. raise_http_error never returns, so this branch cannot fall through.
    raise_http_error(e.status(), sanitize_detail(e.what(), profile.api_key), {});
  } catch (const net::WebSocketError& e) {
    std::string detail = sanitize_detail(e.what(), profile.api_key);
    if (e.timed_out()) throw ProviderGatewayError("PROVIDER_TIMEOUT", "中转 WebSocket 请求超时", std::nullopt, detail);
    throw ProviderGatewayError("PROVIDER_FAILED", "中转 WebSocket 连接失败", std::nullopt, detail);
  }
}

// Profiles are tried in order, and the first that generates wins: its trimmed adapter type, config
// and images are returned. An error for which protocol_mismatch() is true moves on to the next
// profile. Any other error, including exceptions that are not gateway errors, stops the search. An
// empty list, or a list where every profile mismatched, ends in PROTOCOL_NOT_DETECTED.
DetectionResult ImageProviderGateway::detect_and_test(const std::vector<ProviderProfile>& profiles,
                                                      const GenerationRequest& request) const {
  for (const auto& profile : profiles) {
    try {
      ImageList images = generate(profile, request);
      return {std::string(core::trim(profile.adapter_type)), profile.adapter_config, std::move(images)};
    } catch (const ProviderGatewayError& e) {
      if (!e.protocol_mismatch()) throw;
    }
  }
  throw ProviderGatewayError("PROTOCOL_NOT_DETECTED", "未识别出可用的中转协议");
}

namespace {
// Default-constructed statics that stand behind the public helpers below, which need a Call but
// have no profile or request of their own.
const ProviderProfile& bare_profile() {
  static const ProviderProfile p;
  return p;
}
const GenerationRequest& bare_request() {
  static const GenerationRequest r;
  return r;
}
}  // namespace

// The request carries the gateway's time limits, proxy flag and CA file but no auth headers, so
// callers add their own.
net::HttpRequest ImageProviderGateway::upstream_request(std::string method, std::string url) const {
  net::HttpRequest rq = Call(*this, bare_profile(), bare_request()).request_for(std::move(method), std::move(url));
  rq.headers.clear();  // the bare profile's empty bearer
  return rq;
}

// Records this thread's upstream info and applies the answer size bound, but leaves the HTTP
// status for the caller to check.
net::HttpResponse ImageProviderGateway::send_upstream(const net::HttpRequest& request) const {
  return Call(*this, bare_profile(), bare_request()).send(request);
}

// The same guarded download an adapter uses, run with the bare profile's settings.
std::string ImageProviderGateway::download_result(const std::string& url) const {
  return Call(*this, bare_profile(), bare_request()).download_image(url);
}

// ---------------------------------------------------------------------------
// One call

ImageProviderGateway::Call::Call(const ImageProviderGateway& g, const ProviderProfile& p, const GenerationRequest& r)
    : gateway(g),
      profile(p),
      request(r),
      prompt(apply_request_prompt_adjustments(r.prompt, p.capabilities)),
      base_url(core::strip_trailing_slashes(core::trim(p.base_url))),
      config(config_of(p)) {
  // The auth mode is the "auth" string, trimmed and lower-cased, so " X-API-Key " becomes
  // "x-api-key". A missing, non-string or blank value means bearer, and any other value throws
  // before a request is made.
  const json& cfg = config;
  auto it = cfg.find("auth");
  auth_mode = it != cfg.end() && it->is_string() ? core::to_lower_ascii(core::trim(it->get<std::string>())) : "bearer";
  if (auth_mode.empty()) auth_mode = "bearer";
  if (auth_mode != "bearer" && auth_mode != "x-goog-api-key" && auth_mode != "x-api-key" && auth_mode != "query-key")
    throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", "中转鉴权方式无效");
}

std::string ImageProviderGateway::Call::with_query_key(std::string u) const {
  if (auth_mode != "query-key") return u;
  // The key joins the final address's query, after any path and query the
  // address already has, and before a fragment.
  std::string fragment;
  if (auto hash = u.find('#'); hash != std::string::npos) {
    fragment = u.substr(hash);
    u.erase(hash);
  }
  u += (u.find('?') == std::string::npos ? "?" : "&");
  u += "key=" + net::url_encode(profile.api_key);
  return u + fragment;
}

// The base URL has lost its trailing slashes and the path gains a leading one, so exactly one
// slash joins them: "v1/images" becomes base + "/v1/images". An empty path gives the base itself.
std::string ImageProviderGateway::Call::url(const std::string& path) const {
  std::string p = path;
  if (!p.empty() && p[0] != '/') p = "/" + p;
  return with_query_key(base_url + p);
}

// Query-key mode sends no auth header, because the key travels in the address instead.
std::vector<std::pair<std::string, std::string>> ImageProviderGateway::Call::auth_headers() const {
  if (auth_mode == "bearer") return {{"Authorization", "Bearer " + profile.api_key}};
  if (auth_mode == "x-goog-api-key") return {{"x-goog-api-key", profile.api_key}};
  if (auth_mode == "x-api-key") return {{"x-api-key", profile.api_key}};
  return {};
}

// Seconds are turned into whole milliseconds, truncated: 2.5 becomes 2500 ms.
std::chrono::milliseconds ImageProviderGateway::Call::read_timeout() const {
  return std::chrono::milliseconds(static_cast<std::int64_t>(gateway.timeout_.read * 1000));
}

net::HttpRequest ImageProviderGateway::Call::request_for(std::string method, std::string u) const {
  net::HttpRequest rq;
  rq.method = std::move(method);
  rq.url = std::move(u);
  rq.connect_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(gateway.timeout_.connect * 1000));
  rq.read_timeout = read_timeout();
  rq.use_proxy = true;
  rq.extra_ca_file = gateway.options_.extra_ca_file;
  for (auto& h : auth_headers()) rq.headers.push_back(std::move(h));
  return rq;
}

// The reset runs first, so a failing call never leaves the previous call's record behind. On a
// transport exception the record keeps only the error type, and the exception is rethrown.
net::HttpResponse ImageProviderGateway::Call::send(const net::HttpRequest& rq) const {
  reset_last_upstream_info();
  net::HttpResponse response;
  try {
    response = gateway.transport_->send(rq);
  } catch (const net::HttpError& e) {
    t_last_upstream_info = json{{"http_status", nullptr},
                                {"upstream_request_id", nullptr},
                                {"reached_origin", nullptr},
                                {"error_type", e.timed_out()           ? "timeout"
                                               : e.connection_failed() ? "connection"
                                                                       : "http"}};
    throw;
  } catch (const ProviderGatewayError& e) {
    t_last_upstream_info = json{{"http_status", nullptr},
                                {"upstream_request_id", nullptr},
                                {"reached_origin", nullptr},
                                {"error_type", e.code()}};
    throw;
  }
  // The request id is the first one found among the four headers, in this order.
  json info = {{"http_status", response.status}, {"upstream_request_id", nullptr}, {"reached_origin", nullptr}};
  for (const char* h : {"cf-ray", "x-request-id", "eo-log-uuid", "x-trace-id"}) {
    std::string v = lower_header(response, h);
    if (!v.empty()) {
      info["upstream_request_id"] = v;
      break;
    }
  }
  if (auto origin = classify_reached_origin(response, response.status)) info["reached_origin"] = *origin;
  t_last_upstream_info = info;
  // The size is checked again after the transport returns, so an injected transport without a
  // streaming bound still cannot pass a larger body. The diagnostics are already recorded by this
  // point.
  if (response.body.size() > gateway.options_.max_answer_bytes)
    throw ProviderGatewayError("PROVIDER_RESPONSE_TOO_LARGE", "中转返回的文件过大");
  return response;
}

// Statuses below 400 pass. On a failure, the diagnostic headers and the masked body go to the
// server console. The body is then read as JSON where possible, and a body that is too deep or not
// JSON counts as null. Its error_detail is then empty and the detail falls back to "HTTP
// <status>".
void ImageProviderGateway::Call::raise_for_status(const net::HttpResponse& response) const {
  if (response.status < 400) return;
  // Server log only: the headers and body that tell a relay's own failure
  // from its CDN's, masked; never part of what clients see.
  std::string heads;
  for (const char* h : {"x-cache", "content-type", "content-length", "eo-cache-status", "via", "date", "server",
                        "cf-ray", "x-trace-id", "eo-log-uuid", "x-request-id"}) {
    std::string v = lower_header(response, h);
    if (!v.empty()) heads += (heads.empty() ? "" : " ") + std::string(h) + "=" + v;
  }
  if (heads.empty()) heads = response.headers.empty() ? "(无响应头)" : "(无关键响应头)";
  std::string body = response.body.empty() ? "(无响应体)" : sanitize_detail(response.body, profile.api_key);
  core::console_error("上游请求失败 HTTP " + std::to_string(response.status) + " | 诊断头: " + heads +
                      " | 响应体: " + body);
  json parsed = core::json_nested_deeper_than(response.body, MAX_JSON_DEPTH)
                    ? json()
                    : json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) parsed = json();
  std::string detail = sanitize_detail(error_detail(parsed), profile.api_key);
  if (detail.empty()) detail = "HTTP " + std::to_string(response.status);
  raise_http_error(response.status, detail, upstream_failure_tokens(parsed));
}

// Depth is checked before parsing, so a deeply nested body never reaches the parser. Arrays and
// scalars are valid JSON but are still refused.
json ImageProviderGateway::Call::response_json(const net::HttpResponse& response) const {
  if (core::json_nested_deeper_than(response.body, MAX_JSON_DEPTH)) bad_response("中转返回的 JSON 无法解析");
  json parsed = json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) bad_response("中转返回的 JSON 无法解析");
  if (!parsed.is_object()) bad_response("中转返回的 JSON 结构无效");
  return parsed;
}

// The status is checked before parsing, so a failing HTML page is reported by its status rather
// than as bad JSON.
json ImageProviderGateway::Call::post_json_answer(const net::HttpRequest& rq) const {
  auto response = send(rq);
  raise_for_status(response);
  return response_json(response);
}

// Each hop repeats every check from the top, so a redirect cannot lead to an address a first
// answer could not use.
std::string ImageProviderGateway::Call::download_image(const std::string& first_url) const {
  auto invalid = [] { bad_response("中转返回的图片地址无效"); };
  std::vector<std::string> allowed = result_allowed_hosts(config);
  std::string current = first_url;
  for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
    auto parsed = net::parse_http_url(current);
    // Only https with a host and no user information is accepted, on every hop.
    if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->has_user) invalid();
    // Lower-casing and stripping trailing dots make "Example.COM." match the whitelist entry
    // "example.com". An empty whitelist admits any host.
    std::string host = core::to_lower_ascii(parsed->host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) invalid();
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), host) == allowed.end())
      bad_response("中转返回的图片域名不在白名单：" + host);
    // Every address the name leads to is checked, and the connection goes to
    // one of those checked addresses only: a name that resolves to an inner
    // address once and an outer one the next time cannot slip through.
    unsigned char probe_buf[16];
    // An IP literal is used as it is and never resolved.
    bool literal =
        inet_pton(AF_INET, host.c_str(), probe_buf) == 1 || inet_pton(AF_INET6, host.c_str(), probe_buf) == 1;
    std::vector<std::string> addresses = literal ? std::vector<std::string>{host} : gateway.options_.resolver(host);
    if (addresses.empty()) bad_response("中转返回的图片地址无效", "host does not resolve");
    const auto& reachable = gateway.options_.test_reachable_endpoints;
    for (const auto& a : addresses) {
      std::string endpoint = host_for_url(a) + ":" + std::to_string(parsed->port);
      if (is_internal_address(a) && std::find(reachable.begin(), reachable.end(), endpoint) == reachable.end())
        invalid();
    }
    // Built directly rather than through request_for, so it carries no auth headers and does not
    // set the proxy flag.
    net::HttpRequest rq;
    rq.url = current;
    rq.connect_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(gateway.timeout_.connect * 1000));
    rq.read_timeout = read_timeout();
    rq.extra_ca_file = gateway.options_.extra_ca_file;
    // The entry takes the form "host:port:address" and pins the name to the first checked address.
    // The transport then uses a fresh connection for it.
    if (!literal)
      rq.resolve.push_back(parsed->host + ":" + std::to_string(parsed->port) + ":" + host_for_url(addresses[0]));
    auto response = send(rq);
    // A redirect without a Location is refused. Otherwise the next address is resolved against the
    // current one and checked on the next hop.
    if (response.status == 301 || response.status == 302 || response.status == 303 || response.status == 307 ||
        response.status == 308) {
      std::string location = lower_header(response, "location");
      if (location.empty()) invalid();
      current = join_location(*parsed, location);
      continue;
    }
    raise_for_status(response);
    std::string type = core::to_lower_ascii(core::trim(lower_header(response, "content-type")));
    if (!type.empty() && type.rfind("image/", 0) != 0) bad_response("中转返回的内容不是图片");
    if (response.body.empty()) bad_response("中转返回的图片内容为空");
    // Results have their own size bound, RESULT_MAX_BYTES, on top of the transport's answer limit.
    if (response.body.size() > RESULT_MAX_BYTES) bad_response("中转返回的文件过大");
    return std::move(response.body);
  }
  // Reached only when all six requests were redirects.
  bad_response("中转返回的图片地址无效", "too many redirects");
}

// Runs only when the request carries a probe. It fills keys the probe lacks from primitive,
// non-null values of the answer and never overwrites a value already there. The first non-empty
// revised prompt is stored, and the full list too when there is more than one.
void ImageProviderGateway::Call::record_probe(const json& answer) const {
  if (!request.probe || !answer.is_object()) return;
  json& probe = *request.probe;
  if (!probe.is_object()) probe = json::object();
  for (const char* k : {"model", "size", "quality", "output_format", "output_compression", "n"}) {
    auto it = answer.find(k);
    if (it != answer.end() && it->is_primitive() && !it->is_null() && !probe.contains(k)) probe[k] = *it;
  }
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return;
  std::vector<std::string> revised;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto r = entry.find("revised_prompt");
    if (r != entry.end() && r->is_string() && !r->get<std::string>().empty()) revised.push_back(r->get<std::string>());
  }
  if (!revised.empty() && !probe.contains("revised_prompt")) probe["revised_prompt"] = revised.front();
  if (revised.size() > 1 && !probe.contains("revised_prompts")) probe["revised_prompts"] = revised;
}

void ImageProviderGateway::Call::log_timing(const std::vector<std::pair<std::string, std::string>>& fields) const {
  try {
    std::string line = "[ProviderTiming]";
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    core::console_line(line);
  } catch (...) {
    // A log line that cannot be written never fails a generation.
  }
}

// Goes through the gateway's sleep function, so tests can replace waiting.
void ImageProviderGateway::Call::sleep(double seconds) const { gateway.sleep_(seconds); }
// The connector belongs to the gateway, so the pointer is valid only while the gateway lives.
WebSocketConnector* ImageProviderGateway::Call::gateway_websocket() const { return gateway.websocket_.get(); }

// ---------------------------------------------------------------------------
// Option readers

std::string option_text(const json& config, const char* key, const std::string& fallback) {
  // A missing, null, non-string or blank value gives the fallback. A string value is returned
  // trimmed.
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (it->is_string()) {
    std::string v(core::trim(it->get<std::string>()));
    return v.empty() ? fallback : v;
  }
  return fallback;
}

// Accepts a comma-separated string or an array of strings. Entries are trimmed, lower-cased and
// stripped of trailing dots, and blank ones are skipped. An entry holding '/' or ':' (a scheme,
// path, port or IPv6 literal) is refused, as is any other JSON type. An empty result means no
// restriction.
std::vector<std::string> result_allowed_hosts(const json& config) {
  auto it = config.find("result_allowed_hosts");
  std::vector<std::string> raw;
  if (it == config.end() || it->is_null()) return {};
  if (it->is_string()) {
    raw = core::split(it->get<std::string>(), ',');
  } else if (it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", "结果图片域名白名单无效");
      raw.push_back(v.get<std::string>());
    }
  } else {
    throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", "结果图片域名白名单无效");
  }
  std::vector<std::string> hosts;
  for (const auto& h : raw) {
    std::string v = core::to_lower_ascii(core::trim(h));
    while (!v.empty() && v.back() == '.') v.pop_back();
    if (v.empty()) continue;
    if (v.find('/') != std::string::npos || v.find(':') != std::string::npos)
      throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", "结果图片域名白名单无效");
    hosts.push_back(v);
  }
  return hosts;
}

// Takes the text after the last dot, lower-cased. A missing or unknown extension gives image/png.
std::string mime_type_for(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : core::to_lower_ascii(path.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  return "image/png";
}

// Reads the whole file in 64 KiB chunks. Only a failure to open it raises the error.
std::string read_source_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw core::AppError(core::ErrorKind::Internal, "源图片读取失败", "SOURCE_IMAGE_UNREADABLE");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The raw bytes go to bytes_out, and the same bytes are returned base64-encoded in a data URL.
std::string data_url_for(const std::string& path, std::string& bytes_out) {
  bytes_out = read_source_file(path);
  return "data:" + mime_type_for(path) + ";base64," + core::base64_encode(bytes_out);
}

std::string seconds_text(double seconds) {
  // Shortest form: 180 rather than 180.0, 2.5 as it is.
  char buf[32];
  // %g keeps six significant digits, so 1234567 prints as "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

}  // namespace lumidrel::generation_engine
