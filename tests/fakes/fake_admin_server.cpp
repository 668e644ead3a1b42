/*
 * Fake HTTP admin service for tests: each request outside /__fake/ is recorded, then answered by a
 * scripted behaviour (a one-shot action, a per-path delay, mode or canned reply) or, failing
 * those, by speak(), which simulates accounts, login sessions, registration and reset codes, and
 * an image-generation job API. Every map and counter sits behind mu_; handle() locks it only in
 * short sections, while speak() and speak_image() hold it for the whole answer. Routes under
 * /__fake/ expose the same setters over HTTP, but only after enable_control_routes(). waiter_ lets
 * stop(), set_mode() and clear_scripts() cut short requests held by a delay or by Silent mode.
 */
#include "fakes/fake_admin_server.hpp"

#include <openssl/sha.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "fakes/fake_edge_gateway.hpp"

namespace lumidrel::fakes {

namespace {

// Returns the string at key, or an empty string when body is not an object, the key is missing or
// the value is not a string; callers treat empty as absent.
std::string text(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// ISO 8601 in UTC, the form the service writes its times in.
std::string iso_utc(std::chrono::system_clock::time_point t) {
  // gmtime_r fills tm in UTC; the 32-byte buffer comfortably holds the 20 characters the format
  // produces plus the terminator.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool admin_starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Lower-case hex of the SHA-256 digest: 32 bytes become 64 characters, high nibble first, so a
// byte 0xab gives "ab". Used for stored password hashes and for deriving tokens and ids.
std::string sha256_hex(const std::string& input) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

FakeAdminServer::FakeAdminServer() = default;

FakeAdminServer::~FakeAdminServer() { stop(); }

// Returns true at once when already running, so a repeat start keeps the old server and port;
// otherwise a new httplib::Server is built, given its routes, and handed to server_.
bool FakeAdminServer::start(int port) {
  std::lock_guard lk(mu_);
  if (server_.running()) return true;  // already up
  auto srv = std::make_unique<httplib::Server>();
  install_routes(*srv);
  // Clients keep connections open; a short idle limit lets stop() (and so
  // "down") finish without waiting out the default five seconds.
  srv->set_keep_alive_timeout(1);
  return server_.start(std::move(srv), port);
}

// Waking waiter_ first makes requests held by a delay or by Silent mode answer 503 and return, so
// the server can shut down without waiting on them.
void FakeAdminServer::stop() {
  if (!server_.running()) return;
  waiter_.wake_all();
  server_.stop();
}

// Coming back up reuses the port of the last run; start can fail while that socket is still being
// released, so it retries up to 50 times, 20 ms apart, about one second, and then gives up without
// reporting it.
void FakeAdminServer::set_down(bool down) {
  if (down) return stop();
  int port = server_.port();
  for (int attempt = 0; attempt < 50 && !start(port); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// An empty path sets the default for every path (see script_for); the wake ends any current delay
// or Silent wait, and those requests answer 503.
void FakeAdminServer::set_mode(Mode mode, const std::string& path) {
  {
    std::lock_guard lk(mu_);
    scripts_[path].mode = mode;
  }
  waiter_.wake_all();
}

// The delay applies only when no one-shot action answered first, and a delay cut short by a wake
// answers 503.
void FakeAdminServer::set_delay(std::chrono::milliseconds delay, const std::string& path) {
  std::lock_guard lk(mu_);
  scripts_[path].delay = delay;
}

void FakeAdminServer::set_reply(const std::string& path, int status, const std::string& body,
                                const std::string& content_type) {
  std::lock_guard lk(mu_);
  scripts_[path].reply = FakeAction::reply(status, body, content_type);
}

// The action is queued in once_ for the given number of uses; handle() takes one use per matching
// request before any other script is consulted.
void FakeAdminServer::push(const std::string& path, FakeAction action, int times) {
  once_.push(path, std::move(action), times);
}

// Scripts and hooks are cleared under mu_, once_ afterwards, then held requests are woken so none
// keeps waiting on a script that no longer exists.
void FakeAdminServer::clear_scripts() {
  {
    std::lock_guard lk(mu_);
    scripts_.clear();
    hooks_.clear();
  }
  once_.clear();
  waiter_.wake_all();
}

void FakeAdminServer::on_request(const std::string& path, std::function<void()> hook) {
  std::lock_guard lk(mu_);
  hooks_[path].push_back(std::move(hook));
}

// Only the SHA-256 hex of the password is kept; an existing account of the same name is replaced
// whole.
void FakeAdminServer::add_account(const std::string& account, const std::string& password, const std::string& status,
                                  const std::string& email) {
  std::lock_guard lk(mu_);
  accounts_[account] = FakeAccount{account, sha256_hex(password), status, email};
}

// at() throws std::out_of_range for an unknown account; through the control route that becomes a
// 400 in handle().
void FakeAdminServer::set_status(const std::string& account, const std::string& status) {
  std::lock_guard lk(mu_);
  accounts_.at(account).status = status;
}

void FakeAdminServer::set_password(const std::string& account, const std::string& password) {
  std::lock_guard lk(mu_);
  accounts_.at(account).password_hash = sha256_hex(password);
}

std::optional<FakeAccount> FakeAdminServer::account(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeAdminServer::last_code(const std::string& email) const {
  std::lock_guard lk(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeAdminServer::issued_tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

// An empty path returns every recorded request; otherwise only exact path matches, in arrival
// order.
std::vector<RecordedRequest> FakeAdminServer::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  if (path.empty()) return requests_;
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeAdminServer::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeAdminServer::enable_control_routes() {
  std::lock_guard lk(mu_);
  control_routes_ = true;
}

// Merges the default script stored under "" with the path's own script field by field: a field the
// path sets wins, one it leaves empty keeps the default. Example: a default delay of 100 ms plus a
// path mode of Refusing gives both the delay and the refusal.
FakeAdminServer::Script FakeAdminServer::script_for(const std::string& path) const {
  std::lock_guard lk(mu_);
  Script s;
  if (auto it = scripts_.find(""); it != scripts_.end()) s = it->second;
  if (auto it = scripts_.find(path); it != scripts_.end()) {
    if (it->second.mode) s.mode = it->second.mode;
    if (it->second.delay) s.delay = it->second.delay;
    if (it->second.reply) s.reply = it->second.reply;
  }
  return s;
}

// Every method on every path goes to handle(), so unknown routes are answered there rather than by
// httplib.
void FakeAdminServer::install_routes(httplib::Server& server) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server.Get(".*", h);
  server.Post(".*", h);
  server.Put(".*", h);
  server.Delete(".*", h);
  // Delayed and silent answers hold a thread each while clients go on
  // with other requests.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
}

// Always returns true; setters that write no answer of their own fall through to the shared
// {"ok":true} at the end. Exceptions thrown here (at(), from_json, parsing) reach handle(), which
// turns them into 400.
bool FakeAdminServer::control(const std::string& path, const json& body, const httplib::Request& req,
                              httplib::Response& res) {
  if (path == "/__fake/accounts") {
    // A missing or empty status defaults to "active"; missing fields become empty strings through
    // text().
    add_account(text(body, "account"), text(body, "password"),
                text(body, "status").empty() ? "active" : text(body, "status"), text(body, "email"));
  } else if (path == "/__fake/status") {
    set_status(text(body, "account"), text(body, "status"));
  } else if (path == "/__fake/codes") {
    auto code = last_code(req.get_param_value("email"));
    if (!code)
      send_json(res, 404, {{"error", "no code"}});
    else
      send_json(res, 200, {{"code", *code}});
    return true;
  } else if (path == "/__fake/mode") {
    static const std::map<std::string, Mode> modes = {
        {"normal", Mode::Normal}, {"refusing", Mode::Refusing}, {"non_json", Mode::NonJson}, {"silent", Mode::Silent}};
    // An unknown mode name makes modes.at throw, which gives 400; a missing path sets the default
    // script for all paths.
    set_mode(modes.at(text(body, "mode")), text(body, "path"));
  } else if (path == "/__fake/push") {
    // path is required (at() throws without it) and times defaults to one use.
    push(body.at("path").get<std::string>(), FakeAction::from_json(body), body.value("times", 1));
  } else if (path == "/__fake/reset_scripts") {
    clear_scripts();
  } else if (path == "/__fake/requests") {
    json list = json::array();
    for (const auto& r : requests(req.get_param_value("path"))) list.push_back(describe_request(r));
    send_json(res, 200, list);
    return true;
  } else if (path == "/__fake/accounts_info") {
    auto a = account(req.get_param_value("account"));
    if (!a)
      send_json(res, 404, {{"error", "no account"}});
    else
      send_json(res, 200, {{"account", a->account}, {"status", a->status}, {"email", a->email}});
    return true;
  } else if (path == "/__fake/sessions/expire") {
    expire_sessions();
  } else if (path == "/__fake/image/config") {
    set_image_config(body.at("version").get<std::string>(), body.value("config", json::object()));
  } else if (path == "/__fake/image/edge_unsupported") {
    set_edge_unsupported(body.value("unsupported", true));
  } else if (path == "/__fake/image/grant_overrides") {
    set_grant_overrides(body.value("overrides", json::object()));
  } else if (path == "/__fake/image/job_script") {
    queue_job_script(FakeJobScript::from_json(body));
  } else if (path == "/__fake/image/jobs") {
    json list = json::array();
    for (const auto& j : image_jobs())
      list.push_back({{"id", j.id},
                      {"account", j.account},
                      {"status", j.status},
                      {"form", j.form},
                      {"polls", j.polls},
                      {"deleted", j.deleted}});
    send_json(res, 200, list);
    return true;
  } else if (path == "/__fake/image/uploads") {
    auto id = req.get_param_value("upload_id");
    // Size, chunk count and hash of the reassembled upload let a test compare the bytes without
    // downloading them.
    auto bytes = uploads_.assembled(id);
    if (!bytes)
      send_json(res, 404, {{"error", "no upload"}});
    else
      send_json(res, 200,
                {{"size", bytes->size()}, {"chunks", uploads_.chunk_count(id)}, {"sha256", sha256_hex(*bytes)}});
    return true;
  } else if (admin_starts_with(path, "/__fake/edge/")) {
    // edge_ is copied under mu_ and the gateway is called unlocked, so mu_ is not held while the
    // gateway answers; the prefix is stripped before the call, so "/__fake/edge/x" reaches the
    // gateway as "x".
    FakeEdgeGateway* edge;
    {
      std::lock_guard lk(mu_);
      edge = edge_;
    }
    if (!edge || !edge->control(path.substr(std::string("/__fake/edge/").size()), req, res))
      send_json(res, 404, {{"error", "not found"}});
    return true;
  } else {
    send_json(res, 404, {{"error", "not found"}});
    return true;
  }
  send_json(res, 200, {{"ok", true}});
  return true;
}

void FakeAdminServer::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // An empty or malformed body becomes JSON null rather than throwing, so text() then yields empty
  // strings.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = json();

  // Control routes answer 404 until enabled, so they look like any unknown path, and they are
  // never recorded in requests_.
  if (path.rfind("/__fake/", 0) == 0) {
    bool allowed;
    {
      std::lock_guard lk(mu_);
      allowed = control_routes_;
    }
    if (!allowed) return send_json(res, 404, {{"error", "not found"}});
    try {
      control(path, body, req, res);
    } catch (const std::exception& e) {
      send_json(res, 400, {{"error", e.what()}});
    }
    return;
  }

  {
    std::lock_guard lk(mu_);
    // Recording happens before any script runs, so requests that are later delayed, refused or
    // left hanging still show up in requests().
    requests_.push_back(record_request(req));
  }

  // Order of precedence: one-shot action, then the path's delay, then its mode, then its canned
  // reply, then speak(). A one-shot or canned reply whose perform_fake_action returns false falls
  // through to the next step, and a delay that runs its full length goes on to the mode.
  auto once = once_.take(path);
  auto script = script_for(path);
  if (once && perform_fake_action(*once, waiter_, req, res)) {
    // answered by the one-shot script
  } else if (script.delay && !waiter_.wait_for(*script.delay)) {
    // Woken by a stop: answer nothing useful.
    return send_json(res, 503, {{"error", "stopping"}});
  } else if (Mode mode = script.mode.value_or(Mode::Normal); mode == Mode::Silent) {
    // Hangs until the script changes or the fake stops.
    waiter_.wait_for(std::chrono::minutes(5));
    // The Silent wait is capped at five minutes and ends early on any wake; either way the answer
    // is 503.
    return send_json(res, 503, {{"error", "stopping"}});
  } else if (mode == Mode::Refusing) {
    send_json(res, 503, {{"success", false}, {"error", "管理端暂停服务"}});
  } else if (mode == Mode::NonJson) {
    res.status = 200;
    res.set_content("<html><body>maintenance</body></html>", "text/html");
  } else if (!script.reply || !perform_fake_action(*script.reply, waiter_, req, res)) {
    speak(path, body, req, res);
  }

  // Hooks are copied under mu_ and run after the answer is written, without the lock, so a hook
  // may call setters that take mu_; the early 503 returns above skip them.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    if (auto it = hooks_.find(path); it != hooks_.end()) hooks = it->second;
  }
  for (auto& hook : hooks) hook();
}

// ---- image-generation service ------------------------------------------------------

void FakeAdminServer::attach_edge_gateway(FakeEdgeGateway* edge) {
  std::lock_guard lk(mu_);
  edge_ = edge;
}

void FakeAdminServer::set_image_config(const std::string& version, const json& config) {
  std::lock_guard lk(mu_);
  config_version_ = version;
  config_ = config;
}

void FakeAdminServer::set_edge_unsupported(bool unsupported) {
  std::lock_guard lk(mu_);
  edge_unsupported_ = unsupported;
}

void FakeAdminServer::set_grant_overrides(const json& overrides) {
  std::lock_guard lk(mu_);
  grant_overrides_ = overrides;
}

void FakeAdminServer::set_grant_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lk(mu_);
  grant_lifetime_ = lifetime;
}

void FakeAdminServer::queue_job_script(FakeJobScript script) {
  std::lock_guard lk(mu_);
  job_scripts_.push_back(std::move(script));
}

void FakeAdminServer::set_default_job_script(FakeJobScript script) {
  std::lock_guard lk(mu_);
  default_job_script_ = std::move(script);
}

std::vector<FakeImageJob> FakeAdminServer::image_jobs() const {
  std::lock_guard lk(mu_);
  std::vector<FakeImageJob> out;
  for (const auto& [id, job] : image_jobs_) out.push_back(job);
  return out;
}

std::vector<json> FakeAdminServer::issued_grants() const {
  std::lock_guard lk(mu_);
  return grants_;
}

void FakeAdminServer::expire_sessions() {
  std::lock_guard lk(mu_);
  token_accounts_.clear();
}

// main and references serve the uploaded parts whose form field is main_image or reference_images,
// indexed in upload order. results exist only once the job is completed and for indexes below
// result_count; anything else gets the FILE_NOT_FOUND 404.
void FakeAdminServer::serve_image_file(FakeImageJob& job, const std::string& kind, int index, httplib::Response& res) {
  auto missing = [&res] {
    send_json(res, 404, {{"success", false}, {"error", "文件不存在"}, {"code", "FILE_NOT_FOUND"}});
  };
  if (kind == "main" || kind == "references") {
    std::vector<RecordedPart> sent;
    for (const auto& f : job.files)
      if (f.name == (kind == "main" ? "main_image" : "reference_images")) sent.push_back(f);
    if (index < 0 || index >= static_cast<int>(sent.size())) return missing();
    const auto& f = sent[static_cast<std::size_t>(index)];
    res.status = 200;
    return res.set_content(f.content, f.content_type.empty() ? "application/octet-stream" : f.content_type);
  }
  if (kind != "results" || job.status != "completed" || index < 0 || index >= job.result_count) return missing();
  // Without scripted bytes a fake PNG is generated with seed id*8+index, so job 3 at index 1 uses
  // seed 25. The shared_ptr keeps the bytes alive for the provider lambda, which httplib calls
  // after this method returns.
  auto bytes = std::make_shared<std::string>(job.script.result_bytes.value_or(
      make_fake_png(job.script.width, job.script.height, static_cast<std::uint32_t>(job.id * 8 + index))));
  res.status = 200;
  if (!job.script.chunked) return res.set_content(*bytes, job.script.content_type);
  res.set_chunked_content_provider(job.script.content_type,
                                   [bytes, offset = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                     if (offset >= bytes->size()) {
                                       sink.done();
                                       return true;
                                     }
                                     // Chunked mode streams at most 1000 bytes per call, so a
                                     // 2500-byte result goes out as 1000, 1000 and 500, then
                                     // done().
                                     std::size_t n = std::min<std::size_t>(1000, bytes->size() - offset);
                                     bool ok = sink.write(bytes->data() + offset, n);
                                     offset += n;
                                     return ok;
                                   });
}

void FakeAdminServer::speak_image(const std::string& path, const json& body, const httplib::Request& req,
                                  httplib::Response& res) {
  // Called with mu_ held.
  auto auth = req.get_header_value("Authorization");
  // A session is a token handed out by /api/auth_user and still in token_accounts_; substr(7)
  // drops "Bearer ". expire_sessions() empties that map, so every later call gets 401.
  if (!admin_starts_with(auth, "Bearer ") || !token_accounts_.count(auth.substr(7)))
    return send_json(res, 401,
                     {{"success", false}, {"error", "会话已失效，请重新登录"}, {"code", "CLIENT_SESSION_INVALID"}});
  const std::string base = "/api/image-generation";

  if (path == base + "/config" && req.method == "GET") {
    // The ETag is the config version in quotes; a matching If-None-Match gets 304 with no body,
    // but the ETag header is still set.
    auto etag = "\"" + config_version_ + "\"";
    res.set_header("ETag", etag);
    if (req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return;
    }
    json answer = config_;
    answer["success"] = true;
    answer["config_version"] = config_version_;
    return send_json(res, 200, answer);
  }

  // protocol_version must be exactly 1 and request_id non-empty. Grants are keyed by account and
  // request_id, so a repeated request gets the stored grant unchanged and no new number.
  if (path == base + "/edge/grants" && req.method == "POST") {
    if (!body.is_object() || text(body, "request_id").empty() || body.value("protocol_version", 0) != 1)
      return send_json(res, 400, {{"success", false}, {"error", "请求数据无效"}, {"code", "INVALID_REQUEST"}});
    if (edge_unsupported_)
      return send_json(res, 200, {{"success", false}, {"code", "EDGE_UNSUPPORTED"}, {"error", "边缘生成未开启"}});
    auto key = text(body, "account") + "\n" + text(body, "request_id");
    if (auto it = grants_by_request_.find(key); it != grants_by_request_.end()) return send_json(res, 200, it->second);
    // counter_ is shared with speak()'s next(), so grant numbers interleave with token, code and
    // receipt numbers.
    auto n = ++counter_;
    auto expires = std::chrono::system_clock::now() + grant_lifetime_;
    json grant = {{"success", true},
                  {"grant_id", "grant-" + std::to_string(n)},
                  {"access_token", "edge-" + sha256_hex(key + std::to_string(n)).substr(0, 32)},
                  {"gateway_url", edge_ ? edge_->url() + "/" : std::string("https://edge.invalid/")},
                  {"submit_path", FakeEdgeGateway::SUBMIT_PATH},
                  {"status_path", FakeEdgeGateway::STATUS_PATH},
                  {"result_path", FakeEdgeGateway::RESULT_PATH},
                  {"expires_at", iso_utc(expires)},
                  {"poll_after_ms", 250},
                  {"result_delivery", "worker-r2"},
                  {"internal_note", "not for the page"}};
    // Overrides set to null delete the key; any other value replaces or adds it, so a test can
    // send a grant without grant_id or with a wrong type.
    for (const auto& [k, v] : grant_overrides_.items()) {
      if (v.is_null())
        grant.erase(k);
      else
        grant[k] = v;
    }
    // The gateway learns of the grant only if grant_id and access_token are still strings after
    // the overrides, and it gets the real expiry even when expires_at was overridden.
    if (edge_ && grant.contains("grant_id") && grant["grant_id"].is_string() && grant.contains("access_token") &&
        grant["access_token"].is_string())
      edge_->add_grant(grant["grant_id"].get<std::string>(), grant["access_token"].get<std::string>(), expires);
    grants_by_request_[key] = grant;
    grants_.push_back(grant);
    return send_json(res, 200, grant);
  }

  if (admin_starts_with(path, base + "/uploads")) {
    speak_fake_upload(uploads_, req, res);
    return;
  }

  // Creating a job needs a multipart form; only parts with a filename are kept as files. The
  // script comes from the queue first in first out, else the default one. count is read from the
  // form, falls back to 1 when unparsable and is clamped to 1..4, so "9" gives 4, unless the
  // script fixes result_count.
  if (path == base + "/jobs" && req.method == "POST") {
    if (!req.is_multipart_form_data())
      return send_json(res, 400, {{"success", false}, {"error", "请求数据无效"}, {"code", "INVALID_REQUEST"}});
    auto rec = record_request(req);
    FakeImageJob job;
    job.id = next_job_id_++;
    job.form = rec.form();
    job.account = job.form["account"];
    for (const auto& p : rec.parts)
      if (!p.filename.empty()) job.files.push_back(p);
    if (!job_scripts_.empty()) {
      job.script = std::move(job_scripts_.front());
      job_scripts_.pop_front();
    } else {
      job.script = default_job_script_;
    }
    int count = 1;
    try {
      count = std::stoi(job.form["count"]);
    } catch (const std::exception&) {
    }
    job.result_count = job.script.result_count.value_or(std::clamp(count, 1, 4));
    auto id = job.id;
    json answer = {
        {"success", true}, {"id", id}, {"job_id", id}, {"status", "queued"}, {"request_id", job.form["request_id"]}};
    image_jobs_[id] = std::move(job);
    return send_json(res, 202, answer);
  }

  const std::string jobs = base + "/jobs/";
  if (!admin_starts_with(path, jobs)) return send_json(res, 404, {{"error", "not found"}});
  // stoll stops at the first non-digit and an unparsable id leaves 0. A job that is deleted, or
  // whose account differs from the account query parameter, answers JOB_NOT_FOUND just like a
  // missing one.
  auto rest = path.substr(jobs.size());
  auto slash = rest.find('/');
  std::int64_t id = 0;
  try {
    id = std::stoll(rest.substr(0, slash));
  } catch (const std::exception&) {
  }
  auto it = image_jobs_.find(id);
  if (it == image_jobs_.end() || it->second.deleted || it->second.account != req.get_param_value("account"))
    return send_json(res, 404, {{"success", false}, {"error", "任务不存在"}, {"code", "JOB_NOT_FOUND"}});
  FakeImageJob& job = it->second;

  if (slash == std::string::npos && req.method == "DELETE") {
    job.deleted = true;
    return send_json(res, 200, {{"success", true}, {"id", id}, {"deleted", true}});
  }
  // Each status GET advances polls and reports steps[min(polls, last)], so steps queued, running,
  // completed give queued, running, completed, completed on four polls; empty steps report
  // completed at once.
  if (slash == std::string::npos && req.method == "GET") {
    const auto& steps = job.script.steps;
    job.status = steps.empty() ? "completed" : steps[std::min(job.polls, steps.size() - 1)];
    ++job.polls;
    json answer = {{"success", true},
                   {"id", id},
                   {"job_id", id},
                   {"status", job.status},
                   {"request_id", job.form["request_id"]},
                   {"result_files", json::array()}};
    if (job.status == "completed") {
      for (int i = 0; i < job.result_count; ++i)
        answer["result_files"].push_back(
            {{"index", i}, {"kind", "results"}, {"content_type", job.script.content_type}});
    } else if (job.status == "failed") {
      answer["error"] = job.script.error;
    }
    return send_json(res, 200, answer);
  }
  // <id>/files/<kind>/<index>
  auto parts = rest.substr(slash == std::string::npos ? rest.size() : slash + 1);
  const std::string files = "files/";
  if (req.method != "GET" || !admin_starts_with(parts, files)) return send_json(res, 404, {{"error", "not found"}});
  auto kind_and_index = parts.substr(files.size());
  auto cut = kind_and_index.find('/');
  if (cut == std::string::npos) return send_json(res, 404, {{"error", "not found"}});
  int index = -1;
  try {
    index = std::stoi(kind_and_index.substr(cut + 1));
  } catch (const std::exception&) {
  }
  serve_image_file(job, kind_and_index.substr(0, cut), index, res);
}

void FakeAdminServer::speak(const std::string& path, const json& body, const httplib::Request& req,
                            httplib::Response& res) {
  // The lock is held for the whole reply, speak_image() included, which relies on it.
  std::unique_lock lk(mu_);
  auto next = [this] { return ++counter_; };
  // Finds the account by its email; an empty email never matches.
  auto email_of_account = [this](const std::string& email) -> FakeAccount* {
    for (auto& [name, a] : accounts_)
      if (!email.empty() && a.email == email) return &a;
    return nullptr;
  };

  if (path == "/api/health" && req.method == "GET") return send_json(res, 200, {{"status", "ok"}});

  // Both report paths need a live session; client-reports only acknowledges, while edge/reports
  // returns a receipt that echoes edge_job_id and status when they were sent.
  if (path == "/api/image-generation/edge/reports" || path == "/api/image-generation/client-reports") {
    auto auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || !token_accounts_.count(auth.substr(7)))
      return send_json(res, 401,
                       {{"success", false}, {"error", "会话已失效，请重新登录"}, {"code", "CLIENT_SESSION_INVALID"}});
    if (req.method != "POST" || !body.is_object())
      return send_json(res, 400, {{"success", false}, {"error", "请求数据无效"}});
    if (path == "/api/image-generation/client-reports") return send_json(res, 200, {{"success", true}});
    json receipt = {{"success", true}, {"receipt_id", "rcpt-" + std::to_string(next())}, {"recorded_at", "now"}};
    for (const char* k : {"edge_job_id", "status"})
      if (body.contains(k)) receipt[k] = body[k];
    return send_json(res, 200, receipt);
  }
  if (path.rfind("/api/image-generation/", 0) == 0) return speak_image(path, body, req, res);

  if (path == "/api/auth_user") {
    auto it = accounts_.find(text(body, "account"));
    auto password = text(body, "password");
    // Login needs both the stored hash sent as password_hash and a plain password that hashes to
    // it; the account's status is not checked here.
    bool ok = it != accounts_.end() && text(body, "password_hash") == it->second.password_hash &&
              sha256_hex(password) == it->second.password_hash;
    if (!ok) return send_json(res, 401, {{"success", false}, {"error", "账号或密码错误"}, {"code", "BAD_CREDENTIALS"}});
    // A frozen account still proves its password; the client learns the
    // freeze from the status read that this session allows.
    auto token = "tok-" + std::to_string(next()) + "-" + sha256_hex(it->first + std::to_string(counter_)).substr(0, 16);
    tokens_.push_back(token);
    token_accounts_[token] = it->first;
    return send_json(res, 200, {{"success", true}, {"session_token", token}, {"expires_at", "2099-01-01T00:00:00Z"}});
  }

  // A live session is required, but the account read is the one named in the query parameter, not
  // the token's owner.
  if (path == "/api/config" && req.method == "GET") {
    auto auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || !token_accounts_.count(auth.substr(7)))
      return send_json(res, 401, {{"error", "未登录"}});
    auto it = accounts_.find(req.get_param_value("account"));
    if (it == accounts_.end()) return send_json(res, 404, {{"error", "账号不存在"}});
    return send_json(res, 200, {{"account_status", it->second.status}});
  }

  if (path == "/api/auth/send_register_code") {
    auto email = text(body, "email");
    if (email.find('@') == std::string::npos)
      return send_json(res, 400, {{"success", false}, {"error", "邮箱格式不正确"}});
    if (email_of_account(email)) return send_json(res, 409, {{"success", false}, {"error", "该邮箱已注册"}});
    char code[8];
    // The code is (n*7919+104729) mod 1000000, zero-padded to six digits: n = 1 gives 112648. It
    // replaces any earlier code for that email and can be read back through /__fake/codes.
    std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>((next() * 7919 + 104729) % 1000000));
    codes_[email] = code;
    return send_json(res, 200, {{"success", true}, {"message", "验证码已发送"}});
  }

  // Registration is a chain of single-use steps: code, then verify token, then registration token,
  // then /api/sync_user; each step erases what it consumed, so a repeat fails.
  if (path == "/api/auth/verify_register_code") {
    auto email = text(body, "email");
    auto it = codes_.find(email);
    if (it == codes_.end() || it->second != text(body, "code"))
      return send_json(res, 400, {{"success", false}, {"error", "验证码错误或已过期"}});
    codes_.erase(it);
    auto token = "verify-" + std::to_string(next());
    verify_tokens_[token] = email;
    return send_json(res, 200, {{"success", true}, {"token", token}});
  }

  if (path == "/api/auth/verify_register_token") {
    auto email = text(body, "email");
    auto it = verify_tokens_.find(text(body, "token"));
    if (it == verify_tokens_.end() || it->second != email)
      return send_json(res, 400, {{"success", false}, {"error", "验证凭证无效"}});
    verify_tokens_.erase(it);
    auto registration = "reg-" + std::to_string(next());
    registration_tokens_[registration] = email;
    return send_json(res, 200, {{"success", true}, {"registration_token", registration}});
  }

  if (path == "/api/sync_user") {
    auto it = registration_tokens_.find(text(body, "registration_token"));
    if (it == registration_tokens_.end() || it->second != text(body, "verified_email"))
      return send_json(res, 403, {{"success", false}, {"error", "未验证的注册"}});
    auto account = text(body, "account");
    if (account.empty() || accounts_.count(account))
      return send_json(res, 409, {{"success", false}, {"error", "账号已存在"}});
    // The password_hash is stored as sent, without hashing again, and the email comes from the
    // registration token rather than from the request.
    accounts_[account] = FakeAccount{account, text(body, "password_hash"), "active", it->second};
    registration_tokens_.erase(it);
    return send_json(res, 200, {{"success", true}});
  }

  if (path == "/api/auth/send_reset_code") {
    auto email = text(body, "email");
    if (!email_of_account(email)) return send_json(res, 404, {{"success", false}, {"error", "该邮箱未注册"}});
    char code[8];
    std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>((next() * 7919 + 104729) % 1000000));
    codes_[email] = code;
    return send_json(res, 200, {{"success", true}, {"message", "验证码已发送"}});
  }

  // Resetting consumes the code and stores the sent password_hash as is; sessions already handed
  // out stay valid.
  if (path == "/api/auth/reset_password") {
    auto email = text(body, "email");
    auto it = codes_.find(email);
    auto* a = email_of_account(email);
    if (!a || it == codes_.end() || it->second != text(body, "code"))
      return send_json(res, 400, {{"success", false}, {"error", "验证码错误或已过期"}});
    codes_.erase(it);
    a->password_hash = text(body, "password_hash");
    return send_json(res, 200, {{"success", true}, {"message", "密码已重置"}});
  }

  send_json(res, 404, {{"error", "not found"}});
}

}  // namespace lumidrel::fakes
