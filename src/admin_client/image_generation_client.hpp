#pragma once
// Our side of the administration server's image-generation service: the
// service configuration (with a conditional request that only asks whether
// it changed), short-lived edge grants that let the page talk to an edge
// gateway directly, chunked uploads (through the upload gateway when one is
// set, else the administration server), server-side jobs and their files,
// finished edge results fetched with a grant, and the page's receipts and
// persistence reports.
//
// Every exchange is one request (repeated only where a call says so), goes
// straight to the server whatever proxy the environment names, and shares one
// connection pool. Calls of the administration server (and the upload
// gateway) carry the administration session of AdminClient and drop that
// session when the server answers 401; an edge result fetch carries the
// grant's own headers instead.
//
// Every failure is an ImageGenerationClientError with the HTTP status the
// local route answers with, a machine code and a message for the user; only
// the persistence report never fails. Fetched files go to a temporary file in
// a folder the caller names and are never held in memory whole.
//
// Safety rules of our own: an edge result is fetched only for a grant that
// this process was handed (its id and token as given then, while it lives),
// only over https and only from the host and port of that grant's gateway.
// Texts that end up in request headers (the known configuration version, the
// grant's id and token) never carry control characters.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_client/admin_session.hpp"
#include "admin_client/edge_grant.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"

namespace lumidrel::admin_client {

// ---- limits -------------------------------------------------------------------------
inline constexpr int IMAGE_GENERATION_PROTOCOL_VERSION = 1;
// Largest edge result (and job file) fetched; one byte more ends the fetch.
inline constexpr std::uint64_t EDGE_RESULT_MAX_BYTES = 2147483648ULL;
// Largest JSON answer read from the service.
inline constexpr std::size_t IMAGE_GENERATION_MAX_ANSWER_BYTES = 16 * 1024 * 1024;

// Grants this process was handed are remembered (id -> gateway and token) for
// as long as edge_grant_kept_until says; at most this many at once, the ones
// that end soonest giving way first.
inline constexpr std::size_t EDGE_GRANT_MEMORY_SIZE = 1024;

// ---- results and failures -----------------------------------------------------------

class ImageGenerationClientError : public core::AppError {
 public:
  // payload: a copy of the server's JSON object when there was one.
  ImageGenerationClientError(std::string message, int status_code, std::string code,
                             nlohmann::json payload = nlohmann::json::object());
  const char* message() const noexcept { return what(); }
  int status_code() const noexcept { return status_code_; }
  const nlohmann::json& payload() const noexcept { return payload_; }

 private:
  int status_code_;
  nlohmann::json payload_;
};

// The JSON object the server answered and its HTTP status.
struct ImageGenerationClientResponse {
  nlohmann::json payload = nlohmann::json::object();
  int status_code = 200;
};

// A fetched file waiting under a temporary name (".img2img-fetch-" + 32 hex
// digits + ".tmp") in the folder the caller named. The file is removed when
// the object goes, unless release() handed it over first (for example after
// the caller renamed it into place).
class TemporaryDownload {
 public:
  TemporaryDownload() = default;
  TemporaryDownload(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  ~TemporaryDownload();
  TemporaryDownload(TemporaryDownload&& other) noexcept;
  TemporaryDownload& operator=(TemporaryDownload&& other) noexcept;
  TemporaryDownload(const TemporaryDownload&) = delete;
  TemporaryDownload& operator=(const TemporaryDownload&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // The caller owns the file from now on.
  std::filesystem::path release();

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// A fetched file: the body in a temporary file, its Content-Type and status.
struct ImageGenerationFileResponse {
  TemporaryDownload file;
  std::string content_type;
  int status_code = 200;
};

// ---- what the calls send ------------------------------------------------------------

// The grant request; no prompt and no image bytes. request_id makes the
// request idempotent, which is why it may be repeated.
struct EdgeGrantRequest {
  std::string request_id;
  std::string model;
  std::string model_config_id;
  std::string resolution;
  std::string ratio;
  std::int64_t count = 0;
  bool preserve_ratio = false;
  bool has_main_image = false;
  std::int64_t reference_count = 0;  // sent as at least 0
  std::string transparent_method;
  std::string quality;
  bool has_mask = false;
};

struct ImageGenerationFilePart {
  std::string filename;      // the part's default name when empty
  std::string content_type;  // application/octet-stream when empty
  std::string content;
};

// A server-side job, sent as a multipart form.
struct ImageGenerationJobSubmission {
  std::string request_id;
  std::string model;
  std::string model_config_id;
  std::string resolution;
  std::string ratio;
  std::int64_t count = 1;
  std::string prompt;
  bool preserve_ratio = false;
  std::string transparent_method;
  std::string quality;
  std::optional<ImageGenerationFilePart> main_image;      // "main.png" by default
  std::optional<ImageGenerationFilePart> mask;            // "mask.png"
  std::vector<ImageGenerationFilePart> reference_images;  // "reference-{i}.png", i from 0
};

// The page's receipt of an edge task: advisory, the gateway's own callback to
// the server is what counts.
struct EdgeTaskReceipt {
  std::string grant_id;
  std::string edge_job_id;
  std::string status;
  std::string request_id;
  std::optional<std::int64_t> elapsed_ms;    // null when absent
  std::optional<std::int64_t> result_count;  // null when absent
};

// Whether a result reached the user's disk: the gateway only caches results,
// so a failed local write is data loss the server would otherwise not learn of.
struct PersistEvent {
  std::string event;
  std::string request_id;
  std::string edge_job_id;
  std::string filename;
  std::string detail;
};

// How the service's answers are read: the JSON object and its status below
// 400; an error otherwise (code from the body, else CLIENT_SESSION_INVALID for
// 401, JOB_NOT_FOUND for 404, IMAGE_GENERATION_REMOTE_ERROR; message from the
// body's error or message, else "管理端图生图请求失败"). A body that is no JSON
// is an invalid answer below 400 and an empty object from 400 on. The client
// clears the administration session on 401 before this runs.
ImageGenerationClientResponse image_generation_json_payload(int status, std::string_view body);

// ---- the client ----------------------------------------------------------------------

struct ImageGenerationClientOptions {
  // CLIENT_EDGE_UPLOAD_GATEWAY_URL as read at start (config::Settings); empty:
  // uploads go to the administration server.
  std::string edge_upload_gateway_url;
  // config::Settings::test_extra_ca_file: tests only.
  std::string test_extra_ca_file;
  // Smaller in tests that check the limit.
  std::uint64_t edge_result_max_bytes = EDGE_RESULT_MAX_BYTES;
  std::size_t remembered_grants_max = EDGE_GRANT_MEMORY_SIZE;
};

class ImageGenerationClient {
 public:
  ImageGenerationClient(AdminClient& admin, config::Timings timings, ImageGenerationClientOptions options = {});
  ImageGenerationClient(const ImageGenerationClient&) = delete;
  ImageGenerationClient& operator=(const ImageGenerationClient&) = delete;

  // GET /api/image-generation/config. With a known version the request asks
  // whether it changed; nothing means it did not (the server answered 304,
  // "not-modified"). A 404 means the server has no service yet: 503
  // IMG2IMG_SERVER_UPGRADE_REQUIRED.
  std::optional<ImageGenerationClientResponse> get_image_generation_config_from_admin(
      const std::string& known_version = {});

  // POST /api/image-generation/edge/grants, repeated after the grant delays
  // when no answer came. The answer is the safe grant (safe_edge_grant_payload)
  // with the server's status; the grant is remembered for
  // fetch_image_generation_edge_result.
  ImageGenerationClientResponse request_image_generation_edge_grant_from_admin(const std::string& account,
                                                                               const EdgeGrantRequest& request);

  // Chunked uploads, at the upload gateway first and at the administration
  // server when the gateway did not answer. Creation answers the server's
  // object with its non-empty upload_id.
  ImageGenerationClientResponse create_image_generation_upload(std::int64_t total_size,
                                                               const std::string& filename = "main.png");
  ImageGenerationClientResponse upload_image_generation_chunk(const std::string& upload_id, std::int64_t index,
                                                              std::string chunk);

  // Server-side jobs; answers pass through with their status. A submission
  // is never repeated: a slow answer may mean the server took it
  // (504 IMAGE_GENERATION_SUBMIT_TIMEOUT).
  ImageGenerationClientResponse submit_image_generation_to_admin(const std::string& account,
                                                                 const ImageGenerationJobSubmission& job);
  ImageGenerationClientResponse get_image_generation_job_from_admin(const std::string& account, std::int64_t job_id);
  ImageGenerationClientResponse delete_image_generation_job_from_admin(const std::string& account, std::int64_t job_id);

  // A job's file (kind main, results or references) into a temporary file in
  // `dir`. I/O failures of the local disk are std::system_error.
  ImageGenerationFileResponse download_image_generation_file_from_admin(const std::string& account, std::int64_t job_id,
                                                                        const std::string& kind, std::int64_t index,
                                                                        const std::filesystem::path& dir);

  // A finished edge result into a temporary file in `dir`, for a grant this
  // process was handed: the download URL must be https on the host and port
  // of that grant's gateway, else 502 EDGE_RESULT_UNAVAILABLE before any
  // request. More than edge_result_max_bytes: 413 EDGE_RESULT_TOO_LARGE.
  ImageGenerationFileResponse fetch_image_generation_edge_result(const std::string& download_url,
                                                                 const std::string& grant_id,
                                                                 const std::string& access_token,
                                                                 const std::filesystem::path& dir);
  // The gateway URL of a remembered, live grant (to build a result URL from
  // the grant's result_path).
  std::optional<std::string> remembered_gateway_url(const std::string& grant_id) const;

  // POST /api/image-generation/edge/reports: {success, edge_job_id, status}
  // as the server gave them; {success: false, code: EDGE_UNSUPPORTED} with
  // status 200 when the server has no such route.
  ImageGenerationClientResponse report_image_generation_edge_task_to_admin(const std::string& account,
                                                                           const EdgeTaskReceipt& receipt);
  // POST /api/image-generation/client-reports: whether the server took it.
  bool report_image_generation_persist_event_to_admin(const std::string& account, const PersistEvent& event);

 private:
  struct Call;
  struct RememberedGrant {
    std::string gateway_url;
    std::string access_token;
    std::chrono::system_clock::time_point kept_until;
  };

  std::string admin_base() const;
  std::string upload_gateway_base(const std::string& admin) const;
  net::HttpRequest base_request(const std::string& method, const std::string& url, std::chrono::milliseconds connect,
                                std::chrono::milliseconds read) const;
  void add_session_headers(net::HttpRequest& rq) const;
  ImageGenerationClientResponse json_request(const std::string& base, const Call& call);
  ImageGenerationClientResponse read_answer(int status, std::string_view body);
  template <class Fn>
  ImageGenerationClientResponse with_gateway_fallback(Fn&& attempt);
  void remember_grant(const nlohmann::json& grant);
  std::optional<RememberedGrant> remembered(const std::string& grant_id) const;

  AdminClient& admin_;
  config::Timings timings_;
  ImageGenerationClientOptions options_;
  // One pool for the administration server, the upload gateway and the edge
  // gateways; safe for request threads to share.
  net::HttpClient http_;
  mutable std::mutex grants_mu_;
  std::map<std::string, RememberedGrant> grants_;
};

}  // namespace lumidrel::admin_client
