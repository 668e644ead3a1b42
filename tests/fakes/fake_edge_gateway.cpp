#include "fakes/fake_edge_gateway.hpp"

#include <algorithm>

namespace lumidrel::fakes {

namespace {

constexpr const char* UPLOADS_PREFIX = "/api/image-generation/uploads";

// Gives a string member as it is, or an integer member as its decimal text (42 gives "42"); a
// missing key, any other type or a non-object body gives "", which callers treat as absent.
std::string edge_text(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return {};
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool edge_starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Returns false only for paths outside the upload prefix, so the caller can go on to other routes;
// every path inside it is answered here, 404 included. Any non-empty Authorization header passes;
// its value is not checked.
bool speak_fake_upload(FakeUploads& uploads, const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (!edge_starts_with(path, UPLOADS_PREFIX)) return false;
  if (req.get_header_value("Authorization").empty()) {
    send_fake_json(res, 401, {{"error", "会话已失效，请重新登录"}, {"code", "CLIENT_SESSION_INVALID"}});
    return true;
  }
  if (path == UPLOADS_PREFIX && req.method == "POST") {
    auto body = json::parse(req.body, nullptr, false);
    // A missing, non-integer or unparsable total_size becomes 0, which the check below answers
    // with 400.
    std::int64_t total = body.is_object() && body.contains("total_size") && body["total_size"].is_number_integer()
                             ? body["total_size"].get<std::int64_t>()
                             : 0;
    if (total <= 0) {
      send_fake_json(res, 400, {{"success", false}, {"error", "缺少文件大小"}, {"code", "INVALID_REQUEST"}});
      return true;
    }
    auto id = uploads.create(total, edge_text(body, "filename"));
    // The offered chunk size is 4 * 1024 * 1024 = 4194304 bytes.
    send_fake_json(res, 200, {{"success", true}, {"upload_id", id}, {"chunk_size", 4 * 1024 * 1024}});
    return true;
  }
  // <prefix>/<id>/chunks/<index>; the id may hold a "/" once decoded.
  const std::string marker = "/chunks/";
  // The last "/chunks/" splits the path, so "/api/image-generation/uploads/u7/chunks/2" gives id
  // "u7" and index 2, even when the id itself contains a slash.
  auto at = path.rfind(marker);
  if (req.method == "PUT" && at != std::string::npos && at > std::string(UPLOADS_PREFIX).size()) {
    auto id = path.substr(std::string(UPLOADS_PREFIX).size() + 1, at - std::string(UPLOADS_PREFIX).size() - 1);
    std::int64_t index = -1;
    // A non-numeric index makes stoll throw; the catch leaves -1, so the 400 branch answers.
    try {
      index = std::stoll(path.substr(at + marker.size()));
    } catch (const std::exception&) {
    }
    if (index < 0) {
      send_fake_json(res, 400, {{"success", false}, {"error", "分片序号无效"}});
    } else if (!uploads.put_chunk(id, index, req.body)) {
      send_fake_json(res, 404, {{"success", false}, {"error", "上传不存在"}, {"code", "UPLOAD_NOT_FOUND"}});
    } else {
      send_fake_json(res, 200, {{"success", true}, {"upload_id", id}, {"index", index}, {"received", req.body.size()}});
    }
    return true;
  }
  // Any other method or path shape under the upload prefix.
  send_fake_json(res, 404, {{"success", false}, {"error", "not found"}});
  return true;
}

FakeEdgeGateway::FakeEdgeGateway() = default;

FakeEdgeGateway::~FakeEdgeGateway() { stop(); }

// Returns true at once while already running; the lock keeps two concurrent calls from building
// two servers. An SSL server that cannot load the certificate or key returns false.
bool FakeEdgeGateway::start(int port) {
  std::lock_guard lk(mu_);
  if (server_.running()) return true;
  auto srv = std::make_unique<httplib::SSLServer>(certificates_.cert_file().c_str(), certificates_.key_file().c_str());
  if (!srv->is_valid()) return false;
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // One handler serves every method and path; all routing happens in handle.
  srv->Get(".*", h);
  srv->Post(".*", h);
  srv->Put(".*", h);
  srv->Delete(".*", h);
  srv->Options(".*", h);
  // Up to 16 requests are handled at once.
  srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
  srv->set_keep_alive_timeout(1);
  srv->set_tcp_nodelay(true);
  return server_.start(std::move(srv), port);
}

void FakeEdgeGateway::stop() {
  // Does nothing if never started. Held requests are woken before the server stops, so its
  // shutdown does not wait on handlers blocked in waiter_.
  if (!server_.running()) return;
  waiter_.wake_all();
  server_.stop();
}

// Adding an existing grant id replaces its token and expiry.
void FakeEdgeGateway::add_grant(const std::string& grant_id, const std::string& access_token,
                                std::chrono::system_clock::time_point expires) {
  std::lock_guard lk(mu_);
  grants_[grant_id] = Grant{access_token, expires};
}

void FakeEdgeGateway::set_allowed_origins(std::vector<std::string> origins) {
  std::lock_guard lk(mu_);
  origins_ = std::move(origins);
}

void FakeEdgeGateway::queue_job_script(FakeJobScript script) {
  std::lock_guard lk(mu_);
  job_scripts_.push_back(std::move(script));
}

void FakeEdgeGateway::set_default_job_script(FakeJobScript script) {
  std::lock_guard lk(mu_);
  default_script_ = std::move(script);
}

std::string FakeEdgeGateway::add_completed_job(const std::string& grant_id, FakeJobScript script, int result_count) {
  std::lock_guard lk(mu_);
  EdgeJob job;
  job.id = "edge-" + std::to_string(++job_counter_);
  job.grant_id = grant_id;
  job.script = std::move(script);
  job.result_count = job.script.result_count.value_or(result_count);
  job.status = "completed";
  // With polls set to the step count, the next poll reads the last step: for steps {queued,
  // processing, completed}, polls is 3 and a poll shows steps[2].
  job.polls = job.script.steps.size();
  job_order_.push_back(job.id);
  auto id = job.id;
  jobs_[id] = std::move(job);
  return id;
}

// For job "edge-3" and index 0 this gives <url>/v1/jobs/edge-3/results/0.
std::string FakeEdgeGateway::result_url(const std::string& job_id, int index) const {
  return url() + "/v1/jobs/" + job_id + "/results/" + std::to_string(index);
}

std::vector<EdgeJob> FakeEdgeGateway::jobs() const {
  std::lock_guard lk(mu_);
  std::vector<EdgeJob> out;
  // job_order_ keeps creation order, whatever order jobs_ iterates in.
  for (const auto& id : job_order_) out.push_back(jobs_.at(id));
  return out;
}

// Scripted bytes win. Otherwise a PNG seeded by the id's hash plus the index, so the same job and
// index draw the same image again within a run, while indexes differ.
std::string FakeEdgeGateway::draw_result(const EdgeJob& job, int index) const {
  if (job.script.result_bytes) return *job.script.result_bytes;
  return make_fake_png(job.script.width, job.script.height,
                       static_cast<std::uint32_t>(std::hash<std::string>{}(job.id) + static_cast<std::size_t>(index)));
}

std::optional<std::string> FakeEdgeGateway::result_bytes(const std::string& job_id, int index) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  // Checks only the index range, not whether the job has completed.
  if (it == jobs_.end() || index < 0 || index >= it->second.result_count) return std::nullopt;
  return draw_result(it->second, index);
}

void FakeEdgeGateway::push(const std::string& path, FakeAction action, int times) {
  scripts_.push(path, std::move(action), times);
}

void FakeEdgeGateway::set_reply(const std::string& path, FakeAction action) { scripts_.set(path, std::move(action)); }

void FakeEdgeGateway::clear_scripts() {
  scripts_.clear();
  waiter_.wake_all();
}

std::vector<RecordedRequest> FakeEdgeGateway::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  if (path.empty()) return requests_;
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeEdgeGateway::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Reads grants_ without locking, so callers must hold mu_, as speak does. The token is the text
// after the 7-character "Bearer "; expired grants never match.
std::optional<std::string> FakeEdgeGateway::grant_of(const httplib::Request& req) const {
  auto auth = req.get_header_value("Authorization");
  if (!edge_starts_with(auth, "Bearer ")) return std::nullopt;
  auto token = auth.substr(7);
  auto now = std::chrono::system_clock::now();
  for (const auto& [id, g] : grants_)
    if (g.token == token && g.expires > now) return id;
  return std::nullopt;
}

void FakeEdgeGateway::handle(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lk(mu_);
    // Recorded before any script runs, so scripted or held requests still show up in requests().
    requests_.push_back(record_request(req));
  }
  // take uses up one scripted action. Only when perform_fake_action reports that it answered does
  // the normal handling stop.
  if (auto action = scripts_.take(req.path); action && perform_fake_action(*action, waiter_, req, res)) return;

  auto origin = req.get_header_value("Origin");
  bool allowed = false;
  {
    std::lock_guard lk(mu_);
    // Origin must match an entry exactly; an empty Origin is never allowed.
    allowed = !origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
  }
  if (allowed) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  // Preflight: disallowed origins get 403, allowed ones get 204 with methods and headers that
  // browsers may cache for 600 seconds.
  if (req.method == "OPTIONS") {
    if (!allowed) return send_fake_json(res, 403, {{"error", "origin not allowed"}});
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Image-Grant-Id");
    res.set_header("Access-Control-Max-Age", "600");
    return;
  }
  // Uploads come after the CORS headers, so upload answers carry them too.
  if (speak_fake_upload(uploads_, req, res)) return;
  speak(req, res);
}

void FakeEdgeGateway::speak(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // unique_lock rather than lock_guard, so the lock can be released before a result body is
  // streamed.
  std::unique_lock lk(mu_);
  auto grant = grant_of(req);
  const std::string jobs_prefix = "/v1/jobs";

  if (path == jobs_prefix && req.method == "POST") {
    if (!grant) return send_fake_json(res, 401, {{"error", "生成授权无效"}, {"code", "GRANT_INVALID"}});
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || edge_text(body, "prompt").empty())
      return send_fake_json(res, 400, {{"error", "请求数据无效"}, {"code", "INVALID_REQUEST"}});
    EdgeJob job;
    job.id = "edge-" + std::to_string(++job_counter_);
    job.grant_id = *grant;
    job.submission = body;
    // Queued scripts are used once each, in order; after that each job gets a copy of the default.
    if (!job_scripts_.empty()) {
      job.script = std::move(job_scripts_.front());
      job_scripts_.pop_front();
    } else {
      job.script = default_script_;
    }
    // Unless the script fixes result_count, count is clamped to 1..4: 9 gives 4, 0 gives 1, and a
    // missing or non-integer count gives 1.
    int count = body.contains("count") && body["count"].is_number_integer() ? body["count"].get<int>() : 1;
    job.result_count = job.script.result_count.value_or(std::clamp(count, 1, 4));
    job_order_.push_back(job.id);
    auto id = job.id;
    jobs_[id] = std::move(job);
    return send_fake_json(res, 200, {{"job_id", id}, {"status", "queued"}, {"poll_after_ms", 250}});
  }

  if (!edge_starts_with(path, jobs_prefix + "/") || req.method != "GET")
    return send_fake_json(res, 404, {{"error", "not found"}});
  // rest is "edge-2" for a status poll or "edge-2/results/1" for a download; no slash means a
  // poll.
  auto rest = path.substr(jobs_prefix.size() + 1);
  auto slash = rest.find('/');
  auto job_id = rest.substr(0, slash);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return send_fake_json(res, 404, {{"error", "任务不存在"}, {"code", "JOB_NOT_FOUND"}});
  EdgeJob& job = it->second;
  // The job is looked up before the grant is checked, so an unknown id answers 404 even without a
  // grant.
  if (!grant || *grant != job.grant_id)
    return send_fake_json(res, 401, {{"error", "生成授权无效"}, {"code", "GRANT_INVALID"}});

  if (slash == std::string::npos) {
    const auto& steps = job.script.steps;
    // Each poll moves one step and then stays on the last: for steps {queued, processing,
    // completed}, polls 0, 1, 2 and 3 show queued, processing, completed and completed. Empty
    // steps complete at once.
    job.status = steps.empty() ? "completed" : steps[std::min(job.polls, steps.size() - 1)];
    ++job.polls;
    json answer = {{"job_id", job.id}, {"status", job.status}, {"result_count", 0}, {"results", json::array()}};
    if (job.status == "completed") {
      answer["result_count"] = job.result_count;
      for (int i = 0; i < job.result_count; ++i)
        answer["results"].push_back({{"index", i}, {"download_url", result_url(job.id, i)}});
    } else if (job.status == "failed") {
      answer["error"] = job.script.error;
    }
    return send_fake_json(res, 200, answer);
  }

  const std::string results = "/results/";
  if (rest.compare(slash, results.size(), results) != 0) return send_fake_json(res, 404, {{"error", "not found"}});
  // Downloads need both the bearer grant checked above and this header naming the same grant.
  if (req.get_header_value("X-Image-Grant-Id") != job.grant_id)
    return send_fake_json(res, 401, {{"error", "生成授权无效"}, {"code", "GRANT_INVALID"}});
  int index = -1;
  try {
    index = std::stoi(rest.substr(slash + results.size()));
  } catch (const std::exception&) {
  }
  // A bad index, or a job that has not completed yet, answers RESULT_NOT_FOUND.
  if (index < 0 || index >= job.result_count || job.status != "completed")
    return send_fake_json(res, 404, {{"error", "结果不存在"}, {"code", "RESULT_NOT_FOUND"}});
  // The bytes, type and mode are taken while locked; the shared_ptr keeps the bytes alive for the
  // content provider, which runs after this handler returns.
  auto bytes = std::make_shared<std::string>(draw_result(job, index));
  auto type = job.script.content_type;
  bool chunked = job.script.chunked;
  lk.unlock();
  res.status = 200;
  if (!chunked) return res.set_content(*bytes, type);
  // Streams 1000-byte pieces: 2500 bytes go out as 1000, 1000 and 500, then done; offset is the
  // lambda's own running position.
  res.set_chunked_content_provider(type,
                                   [bytes, offset = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                     if (offset >= bytes->size()) {
                                       sink.done();
                                       return true;
                                     }
                                     std::size_t n = std::min<std::size_t>(1000, bytes->size() - offset);
                                     bool ok = sink.write(bytes->data() + offset, n);
                                     offset += n;
                                     return ok;
                                   });
}

// Returns false for an unknown route so the caller can answer it; an unparsable body counts as an
// empty object.
bool FakeEdgeGateway::control(const std::string& route, const httplib::Request& req, httplib::Response& res) {
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = json::object();
  if (route == "origins") {
    set_allowed_origins(body.at("origins").get<std::vector<std::string>>());
  } else if (route == "job_script") {
    queue_job_script(FakeJobScript::from_json(body));
  } else if (route == "push") {
    push(body.at("path").get<std::string>(), FakeAction::from_json(body), body.value("times", 1));
  } else if (route == "reset_scripts") {
    clear_scripts();
  } else if (route == "requests") {
    json list = json::array();
    // The path query parameter filters the list; without it every recorded request is listed.
    for (const auto& r : requests(req.get_param_value("path"))) list.push_back(describe_request(r));
    send_fake_json(res, 200, list);
    return true;
  } else if (route == "uploads") {
    auto id = req.get_param_value("upload_id");
    // An unknown upload id gives no bytes, which answers 404.
    auto bytes = uploads_.assembled(id);
    if (!bytes) {
      send_fake_json(res, 404, {{"error", "no upload"}});
      return true;
    }
    send_fake_json(res, 200, {{"size", bytes->size()}, {"chunks", uploads_.chunk_count(id)}});
    return true;
  } else {
    return false;
  }
  send_fake_json(res, 200, {{"ok", true}});
  return true;
}

}  // namespace lumidrel::fakes
