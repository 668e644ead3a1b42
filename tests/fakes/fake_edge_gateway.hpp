#pragma once
// A stand-in for the edge gateway that an edge grant names: an https server
// on 127.0.0.1 with a certificate made for the run (TestCertificates), which
// clients trust only through their test setting. The fake administration
// server hands out grants that point here (FakeAdminServer::attach_edge_gateway)
// and tells this fake about each grant, so the access token of a grant works
// here until the grant expires. It records every request.
//
// The administration server fixes only the grant; the exchange between the
// page and the gateway is ours, and this is it (paths are the grant's
// submit_path, status_path and result_path):
//
//   POST /v1/jobs                               submit_path
//        Authorization: Bearer <access token>, Content-Type: application/json
//        {"request_id", "prompt", "model", "model_config_id", "resolution", "ratio",
//         "count", "preserve_ratio", "transparent_method", "quality",
//         "main_upload_id", "mask_upload_id", "reference_upload_ids": [..]}
//        -> 200 {"job_id": "<edge job id>", "status": "queued", "poll_after_ms": 250}
//        a token of no live grant -> 401 {"error", "code": "GRANT_INVALID"};
//        a body that is no JSON object or has no prompt -> 400 {"error", "code": "INVALID_REQUEST"}
//   GET  /v1/jobs/{job_id}                      status_path
//        Authorization: Bearer <access token of the grant that submitted the job>
//        -> 200 {"job_id", "status": "queued" | "processing" | "completed" | "failed",
//                "result_count": n, "results": [{"index": i, "download_url": "<gateway>/v1/jobs/<id>/results/<i>"}],
//                "error": text (failed only)}
//        results are listed once the job is completed; each poll moves the
//        job one step along its script (default queued, processing, completed)
//   GET  /v1/jobs/{job_id}/results/{index}      result_path
//        Authorization: Bearer <access token> and X-Image-Grant-Id: <grant id>,
//        both of the grant that submitted the job
//        -> 200 image/png (a PNG the fake draws, unless scripted); 401 without
//           the grant's headers; 404 for an unknown job or index, or a job
//           that is not completed
//   OPTIONS <any path>                          CORS preflight of the page
//        Origin allowed -> 204 with Access-Control-Allow-Origin: <origin>,
//        -Allow-Methods: GET, POST, PUT, OPTIONS, -Allow-Headers: Authorization,
//        Content-Type, X-Image-Grant-Id, -Max-Age: 600; any other origin -> 403.
//        Every answer to a request with an allowed Origin carries
//        Access-Control-Allow-Origin and Vary: Origin.
//
// Used as the upload gateway (CLIENT_EDGE_UPLOAD_GATEWAY_URL) it also takes
// chunked uploads exactly as the administration server does:
//   POST /api/image-generation/uploads {"total_size", "filename"}
//        -> 200 {"success": true, "upload_id", "chunk_size"}; 400 without a positive total_size
//   PUT  /api/image-generation/uploads/<percent-encoded id>/chunks/<index>  raw bytes
//        -> 200 {"success": true, "upload_id", "index", "received"}; 404 for an unknown upload
// Both want an Authorization header (the administration session); without
// one they answer 401.
//
// Scripts (push, set_reply) take exact paths and come before everything,
// CORS headers included.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/test_certificate.hpp"

namespace lumidrel::fakes {

struct EdgeJob {
  std::string id;
  std::string grant_id;
  json submission;
  FakeJobScript script;
  int result_count = 1;
  std::size_t polls = 0;
  std::string status = "queued";
};

class FakeEdgeGateway {
 public:
  static constexpr const char* SUBMIT_PATH = "/v1/jobs";
  static constexpr const char* STATUS_PATH = "/v1/jobs/{job_id}";
  static constexpr const char* RESULT_PATH = "/v1/jobs/{job_id}/results/{index}";

  // Makes the certificates; throws std::runtime_error when that fails.
  FakeEdgeGateway();
  ~FakeEdgeGateway();
  FakeEdgeGateway(const FakeEdgeGateway&) = delete;
  FakeEdgeGateway& operator=(const FakeEdgeGateway&) = delete;

  bool start(int port = 0);
  void stop();
  int port() const { return server_.port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  std::string ca_file() const { return certificates_.ca_file().string(); }
  const TestCertificates& certificates() const { return certificates_; }

  // ---- grants, origins, jobs -------------------------------------------------------
  void add_grant(const std::string& grant_id, const std::string& access_token,
                 std::chrono::system_clock::time_point expires);
  // Page origins whose preflights pass; http://127.0.0.1:5000 at first.
  void set_allowed_origins(std::vector<std::string> origins);
  // Scripts for the next submissions, in order; later ones use the default.
  void queue_job_script(FakeJobScript script);
  void set_default_job_script(FakeJobScript script);
  // A finished job of a grant, made without a submission: what a result
  // fetch needs. Returns its id.
  std::string add_completed_job(const std::string& grant_id, FakeJobScript script = {}, int result_count = 1);
  std::string result_url(const std::string& job_id, int index) const;
  std::vector<EdgeJob> jobs() const;
  // What a result of a job is served as (the drawn PNG unless scripted).
  std::optional<std::string> result_bytes(const std::string& job_id, int index) const;
  FakeUploads& uploads() { return uploads_; }

  // ---- scripts and records ---------------------------------------------------------------
  void push(const std::string& path, FakeAction action, int times = 1);
  void set_reply(const std::string& path, FakeAction action);
  void clear_scripts();
  std::vector<RecordedRequest> requests(const std::string& path = {}) const;
  std::size_t count(const std::string& path) const { return requests(path).size(); }
  void clear_requests();

  // Control routes, served by the fake administration server's program under
  // "/__fake/edge/" (plain http, so browser tests need not trust the
  // certificate to script the gateway):
  //   POST origins {origins: [..]}      POST job_script {steps, error, result_count, width, height, content_type,
  //   chunked} POST push {path, times, delay_ms, silent, status, body, content_type} POST reset_scripts GET
  //   requests?path=      GET uploads?upload_id= -> {size, chunks}
  // Answers true when it knew the route.
  bool control(const std::string& route, const httplib::Request& req, httplib::Response& res);

 private:
  struct Grant {
    std::string token;
    std::chrono::system_clock::time_point expires;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  void speak(const httplib::Request& req, httplib::Response& res);
  // The grant id whose token the request carries, when that grant lives.
  std::optional<std::string> grant_of(const httplib::Request& req) const;
  std::string draw_result(const EdgeJob& job, int index) const;

  TestCertificates certificates_;
  mutable std::mutex mu_;
  LoopbackServer server_;
  std::map<std::string, Grant> grants_;
  std::vector<std::string> origins_ = {"http://127.0.0.1:5000"};
  std::deque<FakeJobScript> job_scripts_;
  FakeJobScript default_script_;
  std::map<std::string, EdgeJob> jobs_;
  std::vector<std::string> job_order_;
  std::uint64_t job_counter_ = 0;
  std::vector<RecordedRequest> requests_;
  FakeScripts scripts_;
  FakeWaiter waiter_;
  FakeUploads uploads_;
};

// The upload routes both fakes share (see the header comment above). True
// when the request was one of them.
bool speak_fake_upload(FakeUploads& uploads, const httplib::Request& req, httplib::Response& res);

}  // namespace lumidrel::fakes
