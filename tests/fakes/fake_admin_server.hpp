#pragma once
// A stand-in for the administration server on 127.0.0.1: accounts with
// passwords, statuses and e-mail addresses, e-mail codes that tests read
// instead of a mailbox, registration tokens, health and account status, and
// the image-generation service, in exactly the messages the client exchanges
// with the real one. Scriptable to be down, slow, refusing or answering
// non-JSON, and it records every request. Runs in-process for gtest and as
// the standalone fake_admin_server program, whose "/__fake/..." control
// routes let other processes script it.
//
// The image-generation service (every call wants a session token that a
// sign-in handed out, else 401 {"error", "code": "CLIENT_SESSION_INVALID"}):
//   GET    /api/image-generation/config
//          -> 200 {"success": true, "config_version": v, ...configuration} with ETag "v";
//             304 without a body when If-None-Match is "v" (quotes included)
//   POST   /api/image-generation/edge/grants  JSON grant request (request_id required,
//          protocol_version 1) -> 200 grant: grant_id, access_token, gateway_url (the
//          attached FakeEdgeGateway), submit_path, status_path, result_path, expires_at
//          (ISO 8601, UTC), poll_after_ms 250, result_delivery "worker-r2"; the same
//          request_id gets the same grant again. EDGE_UNSUPPORTED scripted:
//          200 {"success": false, "code": "EDGE_UNSUPPORTED", "error"}
//   POST   /api/image-generation/uploads, PUT /api/image-generation/uploads/<id>/chunks/<n>
//          chunked uploads, as FakeEdgeGateway describes them; the bytes are assembled
//   POST   /api/image-generation/jobs  multipart (main_image, mask, reference_images,
//          account, request_id, model, count, prompt, ...) -> 202 {"success": true, "id",
//          "job_id", "status": "queued", "request_id"}
//   GET    /api/image-generation/jobs/<id>?account=  each poll moves the job one step
//          along its script (queued, processing, completed by default) -> 200 {"success":
//          true, "id", "job_id", "status", "request_id", "result_files": [{"index", "kind":
//          "results", "content_type"}] once completed, "error" when failed}; another
//          account's or a deleted job: 404 {"error", "code": "JOB_NOT_FOUND"}
//   DELETE /api/image-generation/jobs/<id>?account=  -> 200 {"success": true, "id", "deleted": true}
//   GET    /api/image-generation/jobs/<id>/files/<kind>/<index>?account=  main (the sent
//          main_image), references (the sent reference_images), results (PNGs the fake
//          draws, once completed) with their content type; else 404 {"error", "code": "FILE_NOT_FOUND"}
//   POST   /api/image-generation/edge/reports  -> 200 {"success": true, "receipt_id",
//          "edge_job_id", "status"}
//   POST   /api/image-generation/client-reports  -> 200 {"success": true}
// One-shot scripts (push) come first, then the modes, delays and replies
// below, then the service. A silent fake answers nothing until it stops or
// its scripts are reset, so a client's read timeout runs out.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

namespace lumidrel::fakes {

using nlohmann::json;

class FakeEdgeGateway;

// How the fake answers. Normal speaks the protocol; Refusing answers 503 with
// a JSON error; NonJson answers 200 with an HTML page; Silent never answers
// (the request hangs until the fake stops or the mode changes).
enum class Mode { Normal, Refusing, NonJson, Silent };

struct FakeImageJob {
  std::int64_t id = 0;
  std::string account;
  std::map<std::string, std::string> form;
  std::vector<RecordedPart> files;  // main_image, mask, reference_images as sent
  FakeJobScript script;
  int result_count = 1;
  std::size_t polls = 0;
  std::string status = "queued";
  bool deleted = false;
};

struct FakeAccount {
  std::string account;
  std::string password_hash;  // the client's sync hash of the password
  std::string status = "active";
  std::string email;
};

class FakeAdminServer {
 public:
  FakeAdminServer();
  ~FakeAdminServer();
  FakeAdminServer(const FakeAdminServer&) = delete;
  FakeAdminServer& operator=(const FakeAdminServer&) = delete;

  // Listens on a free port (or the given one); false when binding failed.
  bool start(int port = 0);
  void stop();
  // Down: the port refuses connections. Up again on the same port; a fake
  // that is up stays as it is.
  void set_down(bool down);
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // ---- scripting ------------------------------------------------------------
  void set_mode(Mode mode, const std::string& path = {});  // empty path: every path
  void set_delay(std::chrono::milliseconds delay, const std::string& path = {});
  // Answers path with this status and body (text sent as it is) from now on.
  void set_reply(const std::string& path, int status, const std::string& body,
                 const std::string& content_type = "application/json");
  // The next `times` requests of exactly this path get the action, before
  // any other script (so "two read timeouts, then the answer").
  void push(const std::string& path, FakeAction action, int times = 1);
  void clear_scripts();
  // Called after the fake has answered a request on path (for example to stop
  // answering health probes between two steps of a registration). Runs on the
  // fake's own request thread, so a hook must not stop the fake.
  void on_request(const std::string& path, std::function<void()> hook);

  // ---- accounts and codes --------------------------------------------------
  void add_account(const std::string& account, const std::string& password, const std::string& status = "active",
                   const std::string& email = {});
  void set_status(const std::string& account, const std::string& status);
  void set_password(const std::string& account, const std::string& password);
  std::optional<FakeAccount> account(const std::string& account) const;
  // The last code mailed to the address (registration or reset).
  std::optional<std::string> last_code(const std::string& email) const;
  // Session tokens handed out so far, oldest first.
  std::vector<std::string> issued_tokens() const;

  // ---- image-generation service -----------------------------------------------
  // Grants point at this gateway and are made known to it. Without one they
  // name https://edge.invalid.
  void attach_edge_gateway(FakeEdgeGateway* edge);
  void set_image_config(const std::string& version, const json& config);
  // Grant requests answer EDGE_UNSUPPORTED while set.
  void set_edge_unsupported(bool unsupported);
  // Members merged into every grant answer; a null member removes one.
  void set_grant_overrides(const json& overrides);
  void set_grant_lifetime(std::chrono::seconds lifetime);
  // Scripts for the next submitted jobs, in order; later ones use the default.
  void queue_job_script(FakeJobScript script);
  void set_default_job_script(FakeJobScript script);
  std::vector<FakeImageJob> image_jobs() const;
  // Grant answers handed out so far, oldest first.
  std::vector<json> issued_grants() const;
  FakeUploads& uploads() { return uploads_; }
  // Every session token handed out so far stops working (answers 401).
  void expire_sessions();

  // ---- what it received ------------------------------------------------------
  std::vector<RecordedRequest> requests(const std::string& path = {}) const;
  std::size_t count(const std::string& path) const { return requests(path).size(); }
  void clear_requests();

  // The control routes the standalone program offers under "/__fake/".
  void enable_control_routes();

 private:
  struct Script {
    std::optional<Mode> mode;
    std::optional<std::chrono::milliseconds> delay;
    std::optional<FakeAction> reply;
  };
  void install_routes(httplib::Server& server);
  void handle(const httplib::Request& req, httplib::Response& res);
  void speak(const std::string& path, const json& body, const httplib::Request& req, httplib::Response& res);
  Script script_for(const std::string& path) const;
  void speak_image(const std::string& path, const json& body, const httplib::Request& req, httplib::Response& res);
  void serve_image_file(FakeImageJob& job, const std::string& kind, int index, httplib::Response& res);
  bool control(const std::string& path, const json& body, const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  LoopbackServer server_;
  bool control_routes_ = false;
  std::map<std::string, Script> scripts_;  // "" applies to every path
  std::map<std::string, std::vector<std::function<void()>>> hooks_;
  std::map<std::string, FakeAccount> accounts_;
  std::map<std::string, std::string> codes_;                // email -> last code
  std::map<std::string, std::string> verify_tokens_;        // token -> email
  std::map<std::string, std::string> registration_tokens_;  // registration token -> email (unused)
  std::vector<std::string> tokens_;
  std::map<std::string, std::string> token_accounts_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t counter_ = 0;

  FakeScripts once_;
  FakeWaiter waiter_;
  FakeEdgeGateway* edge_ = nullptr;
  std::string config_version_ = "v1";
  json config_ = json::object();
  bool edge_unsupported_ = false;
  json grant_overrides_ = json::object();
  std::chrono::seconds grant_lifetime_{900};
  std::map<std::string, json> grants_by_request_;
  std::vector<json> grants_;
  std::deque<FakeJobScript> job_scripts_;
  FakeJobScript default_job_script_;
  std::map<std::int64_t, FakeImageJob> image_jobs_;
  std::int64_t next_job_id_ = 1001;
  FakeUploads uploads_;
};

// The client's sync hash, computed independently of the program's code.
std::string sha256_hex(const std::string& text);

}  // namespace lumidrel::fakes
