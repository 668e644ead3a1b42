/*
 * Carries out every image-to-image exchange between the local service and the administration
 * server: configuration, edge grants, chunked uploads, job submission, polling, deletion, file
 * downloads, fetching edge results and reports. Each JSON call is described by a Call and sent
 * through json_request, which adds the session headers, repeats only on the transport failures its
 * method and retry_delays allow, and turns the answer into a payload or an
 * ImageGenerationClientError through image_generation_json_payload. Downloads stream through
 * fetch_to_file into a temporary file that a TemporaryDownload owns and removes unless released.
 * Grants accepted from the server are kept in grants_ under grants_mu_, and
 * fetch_image_generation_edge_result only works for a grant that
 * request_image_generation_edge_grant_from_admin remembered earlier and that has not run out.
 */
#include "admin_client/image_generation_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <thread>
#include <utility>

#include "admin_client/answer_text.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::admin_client {

using nlohmann::json;

using detail::has_control;
using detail::id_text;
using detail::trimmed_member;

namespace {

using IgSystemClock = std::chrono::system_clock;

// Compared only after upper(), so a code such as " edge_unsupported " from the error or the answer
// body matches too.
constexpr std::string_view EDGE_UNSUPPORTED = "EDGE_UNSUPPORTED";
// JSON nested deeper than this is not parsed (printing or copying it would
// recurse once per level).
constexpr std::size_t MAX_JSON_NESTING = 64;
// An error answer to a file request is read for its JSON up to this size.
constexpr std::size_t MAX_ERROR_BODY_BYTES = 1024 * 1024;
// Longest known configuration version sent back in If-None-Match.
constexpr std::size_t MAX_VERSION_LENGTH = 256;

// Error messages that the throw sites below pair with a status and a code. The timeout and connect
// ones are shared by the JSON calls and the file download.
constexpr const char* MSG_NOT_CONFIGURED = "未配置管理端，暂时无法使用图生图";
constexpr const char* MSG_READ_TIMEOUT = "管理端读取超时，请稍后重试";
constexpr const char* MSG_SUBMIT_TIMEOUT = "管理端仍在处理本次任务，请稍后查看历史记录，勿重复提交";
constexpr const char* MSG_CONNECT_TIMEOUT = "连接管理端超时，请稍后重试";
constexpr const char* MSG_CONNECT_ERROR = "连接管理端失败，请检查网络后重试";
constexpr const char* MSG_REQUEST_ERROR = "管理端请求失败，请稍后重试";
constexpr const char* MSG_EDGE_UNSUPPORTED = "图生图功能暂未开启";
constexpr const char* MSG_RESULT_OUTSIDE = "结果图片地址不在允许的网关范围内";
constexpr const char* MSG_RESULT_FAILED = "结果图片读取失败，请稍后重试";

// Gives the AppError base its kind from the HTTP status. Any status not listed, such as 500, 502
// or even a 2xx, becomes UpstreamFailure.
core::ErrorKind kind_for(int status) {
  switch (status) {
    case 400:
      return core::ErrorKind::InvalidValue;
    case 401:
      return core::ErrorKind::Unauthorised;
    case 403:
      return core::ErrorKind::Forbidden;
    case 404:
      return core::ErrorKind::NotFound;
    case 405:
      return core::ErrorKind::MethodNotAllowed;
    case 409:
      return core::ErrorKind::Conflict;
    case 413:
      return core::ErrorKind::TooLarge;
    case 429:
      return core::ErrorKind::RateLimited;
    case 503:
      return core::ErrorKind::Unavailable;
    case 504:
      return core::ErrorKind::UpstreamTimeout;
    default:
      return core::ErrorKind::UpstreamFailure;
  }
}

std::string join(const std::string& base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(core::strip_trailing_slashes(base)) + "/" + std::string(path);
}

// Trims, then upper-cases byte by byte. The cast to unsigned char keeps toupper defined for bytes
// above 127.
std::string upper(std::string_view s) {
  std::string out(core::trim(s));
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The statuses read as "the server has no such endpoint": 404, 405 and 501.
bool unsupported_status(int status) { return status == 404 || status == 405 || status == 501; }

// ---- transport failures ----------------------------------------------------------------

enum class IgFailure { ReadTimeout, ConnectTimeout, ConnectError, Other };

// A timeout is checked before connection_failed: after the request went out it is a read timeout,
// before that a connect timeout. Anything else that is neither becomes Other.
IgFailure classify(const net::HttpError& e) {
  if (e.timed_out()) return e.request_sent() ? IgFailure::ReadTimeout : IgFailure::ConnectTimeout;
  if (e.connection_failed()) return IgFailure::ConnectError;
  return IgFailure::Other;
}

// Only a read timeout reads differently for a submission, since the job may already be running
// there. The ADMIN_READ_TIMEOUT and ADMIN_CONNECT_* codes are the ones with_gateway_fallback
// treats as "no answer".
ImageGenerationClientError transport_error(IgFailure failure, bool submission) {
  switch (failure) {
    case IgFailure::ReadTimeout:
      if (submission) return {MSG_SUBMIT_TIMEOUT, 504, "IMAGE_GENERATION_SUBMIT_TIMEOUT"};
      return {MSG_READ_TIMEOUT, 504, "ADMIN_READ_TIMEOUT"};
    case IgFailure::ConnectTimeout:
      return {MSG_CONNECT_TIMEOUT, 503, "ADMIN_CONNECT_TIMEOUT"};
    case IgFailure::ConnectError:
      return {MSG_CONNECT_ERROR, 503, "ADMIN_CONNECT_ERROR"};
    case IgFailure::Other:
      break;
  }
  return {MSG_REQUEST_ERROR, 502, "ADMIN_REQUEST_ERROR"};
}

// ---- files ------------------------------------------------------------------------------

struct IgFetched {
  // Stays 0 until the first head arrives. It is set inside the sink, so even a transfer cut short
  // reports its status.
  int status = 0;
  std::string content_type;
  TemporaryDownload file;  // empty unless the answer was taken as the file
  std::string error_body;  // the answer of a refused status, up to a bound
};

// Stops a transfer whose status says the body is not the file.
struct IgNotTheFile {};

// Streams the answer into a new temporary file in dir. only_200: any other
// status ends the transfer at once; otherwise an answer of 400 or more is
// kept (bounded) for its JSON. More than `limit` bytes throws too_large. The
// file is gone again on every path but success.
IgFetched fetch_to_file(net::HttpClient& http, net::HttpRequest rq, const std::filesystem::path& dir,
                        std::uint64_t limit, bool only_200, const ImageGenerationClientError& too_large) {
  // A random, dot-prefixed name in dir, created with mode 0600 (owner read and write only), so two
  // downloads never share a file.
  const auto path = dir / (".img2img-fetch-" + core::random_hex(16) + ".tmp");
  core::NewFileWriter out(path, 0600);
  IgFetched fetched;
  std::uint64_t received = 0;
  bool error_body_cut = false;
  // Called once per received piece together with the response head. The status test decides on
  // each call whether the piece is file data or error text.
  rq.body_sink = [&](const net::HttpResponse& head, std::string_view piece) {
    fetched.status = head.status;
    // With only_200 any status but 200 aborts at once. Otherwise only 400 and above is collected
    // as error text, and everything below 400 is written to the file.
    if (only_200 ? head.status != 200 : head.status >= 400) {
      if (only_200) throw IgNotTheFile{};
      // An error body that would pass 1 MiB aborts the transfer. It is then emptied at 223, so
      // image_generation_json_payload falls back to its defaults and never sees truncated JSON.
      if (fetched.error_body.size() + piece.size() > MAX_ERROR_BODY_BYTES) {
        error_body_cut = true;
        throw IgNotTheFile{};
      }
      fetched.error_body.append(piece);
      return;
    }
    if (received == 0) {
      // A declared length over the limit ends the transfer before any byte
      // is written.
      if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
        // A Content-Length that std::stoull cannot read or that overflows throws a logic_error and
        // is ignored. The running count at 216 still enforces the limit.
        try {
          if (std::stoull(it->second) > limit) throw too_large;
        } catch (const std::logic_error&) {
        }
      }
    }
    // The running count also catches bodies with no declared length, or a wrong one. With limit
    // 100 and pieces of 60 and 50 bytes, the second brings it to 110 and throws before that piece
    // is written.
    received += piece.size();
    if (received > limit) throw too_large;
    out.write(piece);
  };
  net::HttpResponse res;
  try {
    res = http.perform(rq);
  } catch (const IgNotTheFile&) {
    if (error_body_cut) fetched.error_body.clear();
    return fetched;
  }
  // The final status overrides the one the sink saw. A refused status returns here without ever
  // giving the file an owner.
  fetched.status = res.status;
  if (auto it = res.headers.find("content-type"); it != res.headers.end()) fetched.content_type = it->second;
  if (only_200 ? res.status != 200 : res.status >= 400) return fetched;
  // The writer is closed first, and only then does TemporaryDownload take ownership of the path
  // with its byte count.
  out.close();
  fetched.file = TemporaryDownload(path, received);
  return fetched;
}

}  // namespace

// ---- error and file types -------------------------------------------------------------

ImageGenerationClientError::ImageGenerationClientError(std::string message, int status_code, std::string code,
                                                       json payload)
    : core::AppError(kind_for(status_code), std::move(message), std::move(code)),
      status_code_(status_code),
      payload_(payload.is_object() ? std::move(payload) : json::object()) {}

// Removes the file unless the path was released or moved away. The error_code overload keeps a
// missing file from throwing out of the destructor.
TemporaryDownload::~TemporaryDownload() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// The source is left with an empty path and size 0, so only one object ever removes the file.
TemporaryDownload::TemporaryDownload(TemporaryDownload&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(std::exchange(other.size_, 0)) {}

// Drops its own file before taking the other's. The self check keeps a self-move from deleting the
// file it still holds.
TemporaryDownload& TemporaryDownload::operator=(TemporaryDownload&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    path_ = std::exchange(other.path_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Hands the path to the caller, who then owns the file; this object's destructor leaves it in
// place.
std::filesystem::path TemporaryDownload::release() { return std::exchange(path_, {}); }

// The nesting depth is checked before parsing, and parse is called without exceptions, so bad JSON
// shows up as discarded. An unreadable answer below 400 is a 502 ADMIN_INVALID_RESPONSE, while an
// unreadable error answer still throws by its status. Any non-object, such as an array, is read as
// an empty object. Example: 404 with body "gone" gives code JOB_NOT_FOUND, the default message and
// status 404.
ImageGenerationClientResponse image_generation_json_payload(int status, std::string_view body) {
  json parsed;
  bool readable = false;
  if (!core::json_nested_deeper_than(body, MAX_JSON_NESTING)) {
    parsed = json::parse(body, nullptr, false);
    readable = !parsed.is_discarded();
  }
  if (!readable) {
    if (status < 400)
      throw ImageGenerationClientError("管理端返回的数据无效，请稍后重试", 502, "ADMIN_INVALID_RESPONSE");
    parsed = json::object();
  }
  if (!parsed.is_object()) parsed = json::object();
  if (status >= 400) {
    // A code in the body wins; only without one does the status pick a fallback: 401, 404, or the
    // generic remote error.
    auto code = trimmed_member(parsed, "code");
    if (code.empty())
      code = status == 401   ? "CLIENT_SESSION_INVALID"
             : status == 404 ? "JOB_NOT_FOUND"
                             : "IMAGE_GENERATION_REMOTE_ERROR";
    // The message comes from "error", else "message", else the default text. The parsed body
    // travels along as the error's payload.
    auto message = trimmed_member(parsed, "error");
    if (message.empty()) message = trimmed_member(parsed, "message");
    if (message.empty()) message = "管理端图生图请求失败";
    throw ImageGenerationClientError(message, status, code, parsed);
  }
  return {std::move(parsed), status};
}

// ---- the client --------------------------------------------------------------------------

struct ImageGenerationClient::Call {
  // Defaults to GET. json_body, when set, wins over raw_body and content_type.
  std::string method = "GET";
  std::string path;  // with its query
  std::optional<json> json_body;
  std::string raw_body;
  std::string content_type;
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds read{0};
  // Pauses before the repeats this call may make.
  std::vector<std::chrono::milliseconds> retry_delays;
  // Only changes how a read timeout is reported; it never turns repeats on or off.
  bool submission = false;
};

ImageGenerationClient::ImageGenerationClient(AdminClient& admin, config::Timings timings,
                                             ImageGenerationClientOptions options)
    : admin_(admin), timings_(timings), options_(std::move(options)) {}

// Trimmed and without trailing slashes. An empty admin URL fails with 503 ADMIN_NOT_CONFIGURED
// before any request is built.
std::string ImageGenerationClient::admin_base() const {
  auto url = std::string(core::strip_trailing_slashes(core::trim(admin_.admin_url())));
  if (url.empty()) throw ImageGenerationClientError(MSG_NOT_CONFIGURED, 503, "ADMIN_NOT_CONFIGURED");
  return url;
}

// Falls back to the admin base when no upload gateway is configured. In that case
// with_gateway_fallback has a single base to try.
std::string ImageGenerationClient::upload_gateway_base(const std::string& admin) const {
  auto gateway = std::string(core::strip_trailing_slashes(core::trim(options_.edge_upload_gateway_url)));
  return gateway.empty() ? admin : gateway;
}

// Shared by the JSON calls and both file fetches. Session headers are not added here, so a request
// to an edge gateway goes out without them.
net::HttpRequest ImageGenerationClient::base_request(const std::string& method, const std::string& url,
                                                     std::chrono::milliseconds connect,
                                                     std::chrono::milliseconds read) const {
  net::HttpRequest rq;
  rq.method = method;
  rq.url = url;
  rq.connect_timeout = connect;
  rq.read_timeout = read;
  rq.total_timeout = std::chrono::milliseconds(0);
  // Straight to the server whatever proxy the environment names.
  rq.use_proxy = false;
  rq.extra_ca_file = options_.test_extra_ca_file;
  return rq;
}

// Copies every header the admin client supplies for the remote session.
void ImageGenerationClient::add_session_headers(net::HttpRequest& rq) const {
  for (const auto& [name, value] : admin_.remote_auth_headers()) rq.header(name, value);
}

// Every JSON and file-error answer comes through here, so a 401 from any call clears the session.
ImageGenerationClientResponse ImageGenerationClient::read_answer(int status, std::string_view body) {
  // A refused session is signed out before anyone hears of the error.
  if (status == 401) admin_.clear_remote_session();
  return image_generation_json_payload(status, body);
}

// A JSON body is set when given; a raw body only for POST and PUT, so GET and DELETE go out
// without a body.
ImageGenerationClientResponse ImageGenerationClient::json_request(const std::string& base, const Call& call) {
  auto rq = base_request(call.method, join(base, call.path), call.connect, call.read);
  add_session_headers(rq);
  if (call.json_body) {
    rq.json(*call.json_body);
  } else if (call.method == "POST" || call.method == "PUT") {
    rq.body = call.raw_body;
    if (!call.content_type.empty()) rq.header("Content-Type", call.content_type);
  }
  rq.max_body_bytes = IMAGE_GENERATION_MAX_ANSWER_BYTES;
  const bool get = call.method == "GET";
  // Only the grant request brings delays of its own among the POSTs: its
  // request id makes a repeat harmless.
  const bool post_repeats = call.method == "POST" && !call.retry_delays.empty();
  // Attempt n may repeat only while n < retry_delays.size(), so k delays allow at most k+1 tries.
  // GET repeats only on read timeouts, POST with delays on any timeout or connect error, and PUT
  // and DELETE never. Example: GET with delays {500ms, 1s} and three read timeouts sleeps 500ms,
  // then 1s, then throws ADMIN_READ_TIMEOUT.
  for (std::size_t attempt = 0;; ++attempt) {
    net::HttpResponse res;
    try {
      res = http_.perform(rq);
    } catch (const net::HttpError& e) {
      const auto failure = classify(e);
      const bool may_repeat = attempt < call.retry_delays.size() && ((get && failure == IgFailure::ReadTimeout) ||
                                                                     (post_repeats && failure != IgFailure::Other));
      if (!may_repeat) throw transport_error(failure, call.submission);
      std::this_thread::sleep_for(call.retry_delays[attempt]);
      continue;
    }
    // Any HTTP status, even 5xx, goes to read_answer and is never repeated; only transport
    // failures repeat.
    return read_answer(res.status, res.body);
  }
}

// bases holds the upload gateway and, when it differs, the admin base as well, so there are one or
// two tries. The last base's error is rethrown as it is.
template <class Fn>
ImageGenerationClientResponse ImageGenerationClient::with_gateway_fallback(Fn&& attempt) {
  const auto admin = admin_base();
  std::vector<std::string> bases = {upload_gateway_base(admin)};
  if (bases.front() != admin) bases.push_back(admin);
  for (std::size_t i = 0;; ++i) {
    try {
      return attempt(bases[i]);
    } catch (const ImageGenerationClientError& e) {
      // Only a gateway that did not answer sends us on: creating an upload
      // costs nothing and a chunk sent again replaces the first copy, but
      // an answer is the gateway's word.
      const bool no_answer =
          e.code() == "ADMIN_READ_TIMEOUT" || e.code() == "ADMIN_CONNECT_ERROR" || e.code() == "ADMIN_CONNECT_TIMEOUT";
      if (!no_answer || i + 1 >= bases.size()) throw;
    }
  }
}

// Returns nothing only for a 304 answer to the conditional request. A 404 thrown anywhere in the
// try becomes a 503 IMG2IMG_SERVER_UPGRADE_REQUIRED that keeps the payload; every other error
// passes through unchanged.
std::optional<ImageGenerationClientResponse> ImageGenerationClient::get_image_generation_config_from_admin(
    const std::string& known_version) {
  const std::string path = "/api/image-generation/config";
  try {
    const auto base = admin_base();
    const std::string version(core::trim(known_version));
    // The version goes into a header: one that could break out of it is not
    // sent, and the whole configuration comes instead.
    const bool conditional = !version.empty() && version.size() <= MAX_VERSION_LENGTH && !has_control(version) &&
                             version.find('"') == std::string::npos;
    if (conditional) {
      // Sent directly instead of through json_request so a 304 is seen first. read_answer would
      // take a 304 with an empty body as an unreadable success and throw ADMIN_INVALID_RESPONSE.
      auto rq = base_request("GET", join(base, path), timings_.admin_connect_timeout, timings_.admin_read_timeout);
      add_session_headers(rq);
      // Sent as a quoted entity tag; the checks above rule out a quote or control character inside
      // it.
      rq.header("If-None-Match", "\"" + version + "\"");
      rq.max_body_bytes = IMAGE_GENERATION_MAX_ANSWER_BYTES;
      net::HttpResponse res;
      try {
        res = http_.perform(rq);
      } catch (const net::HttpError& e) {
        // A refused connection must not read as a slow server: the user
        // would wait for an answer that cannot come.
        throw transport_error(classify(e), false);
      }
      if (res.status == 304) return std::nullopt;
      return read_answer(res.status, res.body);
    }
    Call call;
    call.path = path;
    call.connect = timings_.admin_connect_timeout;
    call.read = timings_.admin_read_timeout;
    return json_request(base, call);
  } catch (const ImageGenerationClientError& e) {
    if (e.status_code() == 404)
      throw ImageGenerationClientError("管理端尚未部署图生图服务，请联系管理员更新服务端", 503,
                                       "IMG2IMG_SERVER_UPGRADE_REQUIRED", e.payload());
    throw;
  }
}

ImageGenerationClientResponse ImageGenerationClient::request_image_generation_edge_grant_from_admin(
    const std::string& account, const EdgeGrantRequest& request) {
  Call call;
  call.method = "POST";
  call.path = "/api/image-generation/edge/grants";
  // reference_count is clamped to at least 0; every other field is sent as the request holds it.
  call.json_body = json{{"account", account},
                        {"request_id", request.request_id},
                        {"model", request.model},
                        {"model_config_id", request.model_config_id},
                        {"resolution", request.resolution},
                        {"ratio", request.ratio},
                        {"count", request.count},
                        {"preserve_ratio", request.preserve_ratio},
                        {"has_main_image", request.has_main_image},
                        {"reference_count", std::max<std::int64_t>(0, request.reference_count)},
                        {"client_version", std::string(config::CLIENT_VERSION)},
                        {"protocol_version", IMAGE_GENERATION_PROTOCOL_VERSION},
                        {"transparent_method", request.transparent_method},
                        {"quality", request.quality},
                        {"has_mask", request.has_mask}};
  call.connect = timings_.admin_connect_timeout;
  call.read = timings_.admin_read_timeout;
  // The only POST with delays, which makes json_request repeat it on timeouts and connect errors.
  call.retry_delays.assign(timings_.image_generation_edge_grant_retry_delays.begin(),
                           timings_.image_generation_edge_grant_retry_delays.end());

  ImageGenerationClientResponse answer;
  try {
    answer = json_request(admin_base(), call);
  } catch (const ImageGenerationClientError& e) {
    // Codes are compared upper-cased. An EDGE_UNSUPPORTED code, or an unsupported status with no
    // body code, becomes a plain 404. An unsupported status with some other body code keeps its
    // status and the server's message. Example: 405 with code "MODEL_OFF" gives status 405, code
    // EDGE_UNSUPPORTED and the body's "error" text.
    const auto body_code = upper(trimmed_member(e.payload(), "code"));
    if (upper(e.code()) == EDGE_UNSUPPORTED || body_code == EDGE_UNSUPPORTED ||
        (unsupported_status(e.status_code()) && body_code.empty()))
      throw ImageGenerationClientError(MSG_EDGE_UNSUPPORTED, 404, std::string(EDGE_UNSUPPORTED), e.payload());
    if (unsupported_status(e.status_code())) {
      auto message = trimmed_member(e.payload(), "error");
      if (message.empty()) message = trimmed_member(e.payload(), "message");
      if (message.empty()) message = "生成服务未接受本次授权";
      throw ImageGenerationClientError(message, e.status_code(), std::string(EDGE_UNSUPPORTED), e.payload());
    }
    throw;
  }
  // A successful answer can still carry the unsupported code; it is refused the same way as the
  // error form.
  if (upper(trimmed_member(answer.payload, "code")) == EDGE_UNSUPPORTED)
    throw ImageGenerationClientError(MSG_EDGE_UNSUPPORTED, 404, std::string(EDGE_UNSUPPORTED), answer.payload);
  // Only the filtered grant is remembered and returned; the raw answer appears only in the error's
  // payload.
  auto grant = safe_edge_grant_payload(answer.payload);
  if (!grant) throw ImageGenerationClientError("生成授权无效，请稍后重试", 502, "EDGE_PROTOCOL_ERROR", answer.payload);
  // Remembered before returning, so fetch_image_generation_edge_result can accept this grant's
  // results.
  remember_grant(*grant);
  return {std::move(*grant), answer.status_code};
}

// Goes to the upload gateway first and to the admin only when the gateway gave no answer; a 404
// from the gateway does not fall back. Any unsupported status becomes 404 EDGE_UPLOAD_UNSUPPORTED.
ImageGenerationClientResponse ImageGenerationClient::create_image_generation_upload(std::int64_t total_size,
                                                                                    const std::string& filename) {
  Call call;
  call.method = "POST";
  call.path = "/api/image-generation/uploads";
  call.json_body = json{{"total_size", total_size}, {"filename", filename.empty() ? "main.png" : filename}};
  call.connect = timings_.image_generation_upload_connect_timeout;
  call.read = timings_.image_generation_upload_read_timeout;
  ImageGenerationClientResponse answer;
  try {
    answer = with_gateway_fallback([&](const std::string& base) { return json_request(base, call); });
  } catch (const ImageGenerationClientError& e) {
    if (unsupported_status(e.status_code()))
      throw ImageGenerationClientError("当前管理端尚未支持分片上传，请更新管理端或换一张更小的图片", 404,
                                       "EDGE_UPLOAD_UNSUPPORTED", e.payload());
    throw;
  }
  // A missing or empty upload_id makes an otherwise successful answer a 502 EDGE_UPLOAD_FAILED.
  auto upload_id = id_text(answer.payload, "upload_id");
  if (!upload_id || upload_id->empty())
    throw ImageGenerationClientError("图片上传初始化失败，请重试", 502, "EDGE_UPLOAD_FAILED", answer.payload);
  return answer;
}

// The upload id is URL-encoded and the index clamped to 0 or more. As a PUT it is never repeated
// inside json_request, but with_gateway_fallback may send it again to the admin base.
ImageGenerationClientResponse ImageGenerationClient::upload_image_generation_chunk(const std::string& upload_id,
                                                                                   std::int64_t index,
                                                                                   std::string chunk) {
  Call call;
  call.method = "PUT";
  call.path = "/api/image-generation/uploads/" + net::url_encode(upload_id) + "/chunks/" +
              std::to_string(std::max<std::int64_t>(0, index));
  call.raw_body = std::move(chunk);
  call.content_type = "application/octet-stream";
  call.connect = timings_.image_generation_upload_connect_timeout;
  call.read = timings_.image_generation_upload_read_timeout;
  return with_gateway_fallback([&](const std::string& base) { return json_request(base, call); });
}

ImageGenerationClientResponse ImageGenerationClient::submit_image_generation_to_admin(
    const std::string& account, const ImageGenerationJobSubmission& job) {
  // Booleans go out as "1" or "0" and count as decimal text. Files without a name get main.png,
  // mask.png or reference-<i>.png, and files without a type get application/octet-stream.
  net::MultipartForm form;
  form.field("account", account)
      .field("request_id", job.request_id)
      .field("model", job.model)
      .field("model_config_id", job.model_config_id)
      .field("resolution", job.resolution)
      .field("ratio", job.ratio)
      .field("count", std::to_string(job.count))
      .field("prompt", job.prompt)
      .field("preserve_ratio", job.preserve_ratio ? "1" : "0")
      .field("transparent_method", job.transparent_method)
      .field("quality", job.quality);
  auto add_file = [&form](const char* name, const ImageGenerationFilePart& part, const std::string& default_name) {
    form.file(name, part.filename.empty() ? default_name : part.filename,
              part.content_type.empty() ? "application/octet-stream" : part.content_type, part.content);
  };
  if (job.main_image) add_file("main_image", *job.main_image, "main.png");
  if (job.mask) add_file("mask", *job.mask, "mask.png");
  for (std::size_t i = 0; i < job.reference_images.size(); ++i)
    add_file("reference_images", job.reference_images[i], "reference-" + std::to_string(i) + ".png");

  Call call;
  call.method = "POST";
  call.path = "/api/image-generation/jobs";
  call.content_type = form.content_type();
  call.raw_body = form.finish();
  call.connect = timings_.image_generation_submit_connect_timeout;
  call.read = timings_.image_generation_submit_read_timeout;
  // Never repeated: the server may already have taken it.
  call.submission = true;
  // No retry_delays, so no failure of any kind sends the job twice.
  return json_request(admin_base(), call);
}

ImageGenerationClientResponse ImageGenerationClient::get_image_generation_job_from_admin(const std::string& account,
                                                                                         std::int64_t job_id) {
  Call call;
  // The job id goes into the path as a decimal number and the account is URL-encoded into the
  // query.
  call.path = "/api/image-generation/jobs/" + std::to_string(job_id) + "?account=" + net::url_encode(account);
  call.connect = timings_.image_generation_status_connect_timeout;
  call.read = timings_.image_generation_status_read_timeout;
  call.retry_delays.assign(timings_.image_generation_status_read_retry_delays.begin(),
                           timings_.image_generation_status_read_retry_delays.end());
  // As a GET with delays, it repeats only on read timeouts.
  return json_request(admin_base(), call);
}

ImageGenerationClientResponse ImageGenerationClient::delete_image_generation_job_from_admin(const std::string& account,
                                                                                            std::int64_t job_id) {
  Call call;
  call.method = "DELETE";
  call.path = "/api/image-generation/jobs/" + std::to_string(job_id) + "?account=" + net::url_encode(account);
  // DELETE with no delays: one attempt only.
  call.connect = timings_.admin_connect_timeout;
  call.read = timings_.admin_read_timeout;
  return json_request(admin_base(), call);
}

ImageGenerationFileResponse ImageGenerationClient::download_image_generation_file_from_admin(
    const std::string& account, std::int64_t job_id, const std::string& kind, std::int64_t index,
    const std::filesystem::path& dir) {
  // The kind becomes part of the path: only the three the service knows.
  if (kind != "main" && kind != "results" && kind != "references")
    throw ImageGenerationClientError("文件类型无效", 404, "JOB_NOT_FOUND");
  // The index is sent as given, unclamped, and the account is URL-encoded into the query.
  const auto url = join(admin_base(), "/api/image-generation/jobs/" + std::to_string(job_id) + "/files/" + kind + "/" +
                                          std::to_string(index) + "?account=" + net::url_encode(account));
  const ImageGenerationClientError too_large("管理端返回的图片过大，无法导入", 413, "IMAGE_GENERATION_FILE_TOO_LARGE");
  const auto& delays = timings_.image_generation_download_read_retry_delays;
  // Each try builds a fresh request and a fresh temporary file. Only a read timeout repeats, once
  // per configured delay; connect failures end at once with their own codes.
  for (std::size_t attempt = 0;; ++attempt) {
    auto rq = base_request("GET", url, timings_.image_generation_download_connect_timeout,
                           timings_.image_generation_download_read_timeout);
    add_session_headers(rq);
    IgFetched fetched;
    try {
      fetched = fetch_to_file(http_, std::move(rq), dir, options_.edge_result_max_bytes, false, too_large);
    } catch (const net::HttpError& e) {
      const auto failure = classify(e);
      if (failure == IgFailure::ReadTimeout && attempt < delays.size()) {
        std::this_thread::sleep_for(delays[attempt]);
        continue;
      }
      switch (failure) {
        case IgFailure::ReadTimeout:
          throw ImageGenerationClientError("管理端读取图片超时，请稍后重试", 504, "ADMIN_READ_TIMEOUT");
        case IgFailure::ConnectTimeout:
          throw ImageGenerationClientError(MSG_CONNECT_TIMEOUT, 503, "ADMIN_CONNECT_TIMEOUT");
        case IgFailure::ConnectError:
          throw ImageGenerationClientError(MSG_CONNECT_ERROR, 503, "ADMIN_CONNECT_ERROR");
        case IgFailure::Other:
          break;
      }
      throw ImageGenerationClientError("管理端图片请求失败，请稍后重试", 502, "ADMIN_REQUEST_ERROR");
    }
    // Error bodies go through read_answer, which throws and clears the session on 401. Any status
    // below 400 returns the streamed file.
    if (fetched.status >= 400) read_answer(fetched.status, fetched.error_body);  // throws
    return {std::move(fetched.file), fetched.content_type, fetched.status};
  }
}

ImageGenerationFileResponse ImageGenerationClient::fetch_image_generation_edge_result(
    const std::string& download_url, const std::string& grant_id, const std::string& access_token,
    const std::filesystem::path& dir) {
  // All three inputs are trimmed before use; an empty URL is refused before any lookup.
  const std::string url(core::trim(download_url));
  const std::string id(core::trim(grant_id));
  const std::string token(core::trim(access_token));
  if (url.empty()) throw ImageGenerationClientError("结果图片地址无效", 502, "EDGE_RESULT_UNAVAILABLE");

  // The gateway that decides is the one the administration server named for
  // this grant, never one the caller brings along: otherwise the local
  // service would fetch any address with the page's say-so.
  const ImageGenerationClientError outside(MSG_RESULT_OUTSIDE, 502, "EDGE_RESULT_UNAVAILABLE");
  auto grant = remembered(id);
  // An unknown or expired grant id, or a token that differs, gives the same "outside" error.
  // constant_time_equals keeps the comparison time from depending on where the token differs.
  if (!grant || !core::constant_time_equals(grant->access_token, token)) throw outside;
  auto target = net::parse_http_url(url);
  auto gateway = net::parse_http_url(grant->gateway_url);
  // Both URLs must parse and be https, and the target must have no user part and the same host and
  // port as the gateway; the path is free. An http target on the gateway's own host is refused.
  if (!target || !gateway || target->scheme != "https" || gateway->scheme != "https" || target->has_user ||
      target->host != gateway->host || target->port != gateway->port)
    throw outside;

  auto rq = base_request("GET", url, timings_.image_generation_download_connect_timeout,
                         timings_.image_generation_download_read_timeout);
  // The grant's token and id authorise the request; no admin session header is added, so the admin
  // session never reaches the gateway.
  rq.header("Authorization", "Bearer " + token);
  rq.header("X-Image-Grant-Id", id);
  const ImageGenerationClientError too_large("结果图片过大，无法导入", 413, "EDGE_RESULT_TOO_LARGE");
  IgFetched fetched;
  try {
    // With only_200 any status but 200 aborts the transfer, which the check below turns into an
    // error.
    fetched = fetch_to_file(http_, std::move(rq), dir, options_.edge_result_max_bytes, true, too_large);
  } catch (const net::HttpError&) {
    throw ImageGenerationClientError(MSG_RESULT_FAILED, 502, "EDGE_RESULT_UNAVAILABLE");
  }
  // Statuses of 400 and above keep their code; any other status that is not 200, such as 302,
  // becomes 502.
  if (fetched.status != 200)
    throw ImageGenerationClientError(MSG_RESULT_FAILED, fetched.status >= 400 ? fetched.status : 502,
                                     "EDGE_RESULT_UNAVAILABLE");
  return {std::move(fetched.file), fetched.content_type, 200};
}

void ImageGenerationClient::remember_grant(const json& grant) {
  const auto now = IgSystemClock::now();
  // Reads the fields that safe_edge_grant_payload put into the grant.
  const auto kept_until = edge_grant_kept_until(grant["expires_at"].get<std::string>(), now);
  const auto id = grant["grant_id"].get<std::string>();
  std::lock_guard lk(grants_mu_);
  // The old entry for this id goes first, so a repeated id is replaced and an already expired one
  // is dropped.
  grants_.erase(id);
  if (kept_until <= now) return;
  // When full, expired entries go first, then the ones closest to expiry until there is room. With
  // a limit of 2 and entries kept until now+10s and now+50s, the now+10s one is evicted. A limit
  // of 0 empties the map and stores nothing.
  if (grants_.size() >= options_.remembered_grants_max) {
    std::erase_if(grants_, [now](const auto& entry) { return entry.second.kept_until <= now; });
    while (!grants_.empty() && grants_.size() >= options_.remembered_grants_max) {
      auto soonest = std::min_element(grants_.begin(), grants_.end(), [](const auto& a, const auto& b) {
        return a.second.kept_until < b.second.kept_until;
      });
      grants_.erase(soonest);
    }
  }
  if (options_.remembered_grants_max == 0) return;
  grants_[id] =
      RememberedGrant{grant["gateway_url"].get<std::string>(), grant["access_token"].get<std::string>(), kept_until};
}

std::optional<ImageGenerationClient::RememberedGrant> ImageGenerationClient::remembered(
    const std::string& grant_id) const {
  std::lock_guard lk(grants_mu_);
  auto it = grants_.find(grant_id);
  // Returns a copy. An expired entry reads as absent but stays in the map until remember_grant
  // prunes it.
  if (it == grants_.end() || it->second.kept_until <= IgSystemClock::now()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ImageGenerationClient::remembered_gateway_url(const std::string& grant_id) const {
  // Trims the id and returns only the gateway URL, never the token.
  auto grant = remembered(std::string(core::trim(grant_id)));
  if (!grant) return std::nullopt;
  return grant->gateway_url;
}

ImageGenerationClientResponse ImageGenerationClient::report_image_generation_edge_task_to_admin(
    const std::string& account, const EdgeTaskReceipt& receipt) {
  Call call;
  call.method = "POST";
  call.path = "/api/image-generation/edge/reports";
  // Elapsed time and result count go out as null when the receipt lacks them.
  call.json_body = json{{"account", account},
                        {"grant_id", receipt.grant_id},
                        {"edge_job_id", receipt.edge_job_id},
                        {"status", receipt.status},
                        {"request_id", receipt.request_id},
                        {"elapsed_ms", receipt.elapsed_ms ? json(*receipt.elapsed_ms) : json(nullptr)},
                        {"result_count", receipt.result_count ? json(*receipt.result_count) : json(nullptr)},
                        {"client_version", std::string(config::CLIENT_VERSION)},
                        {"protocol_version", IMAGE_GENERATION_PROTOCOL_VERSION}};
  call.connect = timings_.admin_connect_timeout;
  call.read = timings_.admin_read_timeout;
  ImageGenerationClientResponse answer;
  try {
    answer = json_request(admin_base(), call);
  } catch (const ImageGenerationClientError& e) {
    // A server without this endpoint yields a 200 answer with success false and code
    // EDGE_UNSUPPORTED instead of an error.
    if (unsupported_status(e.status_code()))
      return {json{{"success", false}, {"code", std::string(EDGE_UNSUPPORTED)}}, 200};
    throw;
  }
  const auto& p = answer.payload;
  // success is true when absent or null, otherwise its truthiness. Only edge_job_id and status are
  // copied, and only when present and not null.
  json out = {{"success", !p.contains("success") || p["success"].is_null() || core::truthy(p["success"])}};
  for (const char* key : {"edge_job_id", "status"})
    if (p.contains(key) && !p[key].is_null()) out[key] = p[key];
  return {std::move(out), answer.status_code};
}

bool ImageGenerationClient::report_image_generation_persist_event_to_admin(const std::string& account,
                                                                           const PersistEvent& event) {
  // Statistics: nothing that goes wrong here may reach the user.
  try {
    Call call;
    call.method = "POST";
    call.path = "/api/image-generation/client-reports";
    call.json_body = json{{"account", account},
                          {"event", event.event},
                          {"request_id", event.request_id},
                          {"edge_job_id", event.edge_job_id},
                          {"filename", event.filename},
                          {"detail", event.detail},
                          {"client_version", std::string(config::CLIENT_VERSION)}};
    call.connect = timings_.admin_connect_timeout;
    call.read = timings_.admin_read_timeout;
    // Returns true for any answer below 400; a thrown error, including a missing admin URL, gives
    // false.
    json_request(admin_base(), call);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace lumidrel::admin_client
