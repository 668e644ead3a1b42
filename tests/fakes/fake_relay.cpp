/*
 * Answers relay requests on a plain HTTP server and serves result files on a TLS server, each from
 * a thread pool, alongside a WebSocket feed started with them. handle() records each request, lets
 * a path script answer first, and otherwise picks an answer by method and path suffix. The mutex
 * guards the request logs and the task id, status list and poll counter that task creation and
 * polling share. Control routes, when enabled, let a separate process push scripts and read the
 * log over HTTP.
 */
#include "fakes/fake_relay.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace lumidrel::fakes {

namespace {

// Suffix matching is what lets any prefix such as "/v1" come before the route.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base64(const std::string& bytes) {
  // Base64 of n bytes takes 4·ceil(n/3) characters, so 5 bytes give 8. The string is resized to
  // the length EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The count a request asks for: the JSON or form field "n", else 1 (at most 8).
int requested_count(const RecordedRequest& r, const httplib::Request& req) {
  int n = 1;
  json body = r.json_body();
  if (body.is_object() && body.contains("n") && body["n"].is_number_integer())
    n = body["n"].get<int>();
  else if (req.has_param("n"))
    n = std::atoi(req.get_param_value("n").c_str());
  else if (auto form = r.form(); form.count("n"))
    n = std::atoi(form["n"].c_str());
  return std::clamp(n, 1, 8);
}

// Uses the same lookup order as requested_count. A field found nowhere comes back empty, and the
// response then echoes "".
std::string field(const RecordedRequest& r, const httplib::Request& req, const std::string& name) {
  json body = r.json_body();
  if (body.is_object() && body.contains(name) && body[name].is_string()) return body[name].get<std::string>();
  if (req.has_param(name)) return req.get_param_value(name);
  auto form = r.form();
  return form.count(name) ? form[name] : std::string();
}

}  // namespace

FakeRelay::FakeRelay() = default;
FakeRelay::~FakeRelay() { stop(); }

std::string FakeRelay::picture(unsigned seed) { return make_fake_png(8, 6, seed); }
std::string FakeRelay::picture_base64(unsigned seed) { return base64(picture(seed)); }

// One catch-all handler takes every GET and POST. The keep-alive timeout is 1 second and bodies
// may be up to 64 << 20 bytes (64 MiB). If a later server fails, start returns false and the
// servers already started are left for stop(), which the destructor calls.
bool FakeRelay::start(int port) {
  auto relay = std::make_unique<httplib::Server>();
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  relay->Get(".*", h);
  relay->Post(".*", h);
  relay->new_task_queue = [] { return new httplib::ThreadPool(8); };
  relay->set_keep_alive_timeout(1);
  relay->set_payload_max_length(64 << 20);
  if (!relay_.start(std::move(relay), port)) return false;

  // The file server needs the generated certificate and key files. An invalid server makes start
  // fail.
  auto files =
      std::make_unique<httplib::SSLServer>(certificates_.cert_file().c_str(), certificates_.key_file().c_str());
  if (!files->is_valid()) return false;
  files->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle_file(req, res); });
  files->new_task_queue = [] { return new httplib::ThreadPool(4); };
  files->set_keep_alive_timeout(1);
  if (!files_.start(std::move(files))) return false;
  return feed_.start();
}

void FakeRelay::stop() {
  waiter_.wake_all();
  relay_.stop();
  files_.stop();
  feed_.stop();
}

std::string FakeRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }
std::string FakeRelay::websocket_base_url() const {
  return "http://127.0.0.1:" + std::to_string(websocket_port()) + "/v1";
}
std::string FakeRelay::file_url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(tls_port()) + "/files/" + name;
}

void FakeRelay::enable_control_routes() { control_routes_ = true; }
void FakeRelay::push(const std::string& path, FakeAction action, int times) {
  scripts_.push(path, std::move(action), times);
}
void FakeRelay::set_reply(const std::string& path, FakeAction action) { scripts_.set(path, std::move(action)); }
void FakeRelay::set_task_id(std::string id) {
  std::lock_guard lk(mu_);
  task_id_ = std::move(id);
}
// Resets the poll count, so the next poll answers with the first status.
void FakeRelay::set_task_statuses(std::vector<std::string> statuses) {
  std::lock_guard lk(mu_);
  task_statuses_ = std::move(statuses);
  task_polls_ = 0;
}
void FakeRelay::queue_websocket(FeedConnectionScript script) { feed_.queue_connection(std::move(script)); }

std::vector<RecordedRequest> FakeRelay::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<RecordedRequest> FakeRelay::file_requests() const {
  std::lock_guard lk(mu_);
  return file_requests_;
}
void FakeRelay::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
  file_requests_.clear();
}

void FakeRelay::handle(const httplib::Request& req, httplib::Response& res) {
  // Control requests are neither recorded nor matched against scripts.
  if (control_routes_ && req.path.rfind("/__fake/", 0) == 0) {
    if (req.path == "/__fake/push") {
      json body = json::parse(req.body, nullptr, false);
      // A body without "path" gets a 400 response. "times" defaults to 1.
      if (!body.is_object() || !body.contains("path")) return send_fake_json(res, 400, {{"error", "path"}});
      push(body["path"].get<std::string>(), FakeAction::from_json(body), body.value("times", 1));
      return send_fake_json(res, 200, {{"success", true}});
    }
    if (req.path == "/__fake/requests") {
      json list = json::array();
      for (const auto& r : requests()) list.push_back(describe_request(r));
      return send_fake_json(res, 200, {{"requests", list}});
    }
    if (req.path == "/__fake/ports") {
      return send_fake_json(res, 200, {{"relay", port()}, {"files", tls_port()}, {"websocket", websocket_port()}});
    }
    return send_fake_json(res, 404, {{"error", "not found"}});
  }
  // Recorded before any script runs, so scripted, delayed or dropped requests still show up in
  // requests().
  RecordedRequest rec = record_request(req);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
  }
  // When the scripted action does not finish the response, the request falls through to the normal
  // answers.
  if (auto action = scripts_.take(req.path); action && perform_fake_action(*action, waiter_, req, res)) return;

  const std::string& path = req.path;
  if (req.method == "POST" && (ends_with(path, "/images/generations") || ends_with(path, "/images/edits"))) {
    int n = requested_count(rec, req);
    json data = json::array();
    // Picture seeds run from 1 to n, so each image in one answer differs from the others.
    for (int i = 0; i < n; ++i)
      data.push_back({{"b64_json", picture_base64(static_cast<unsigned>(i + 1))},
                      {"revised_prompt", "revised " + std::to_string(i + 1)}});
    return send_fake_json(res, 200,
                          {{"created", 1},
                           {"model", field(rec, req, "model")},
                           {"size", field(rec, req, "size")},
                           {"quality", "high"},
                           {"data", data}});
  }
  if (req.method == "POST" && ends_with(path, "/responses")) {
    json body = rec.json_body();
    int n = 1;
    if (body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty())
      n = std::clamp(body["tools"][0].value("n", 1), 1, 8);
    json items = json::array();
    for (int i = 0; i < n; ++i)
      items.push_back({{"type", "image_generation_call"},
                       {"id", "ig_" + std::to_string(i)},
                       {"result", picture_base64(static_cast<unsigned>(i + 1))}});
    // Streamed form: each output item becomes its own event, then one completion event lists them
    // all again, and a final [DONE] line follows. With n = 2 that is three events plus [DONE].
    // Each event ends with a blank line.
    if (body.is_object() && body.value("stream", false)) {
      std::string stream;
      for (const auto& item : items)
        stream += "event: response.output_item.done\ndata: " +
                  json{{"type", "response.output_item.done"}, {"item", item}}.dump() + "\n\n";
      stream += "event: response.completed\ndata: " +
                json{{"type", "response.completed"}, {"response", {{"output", items}}}}.dump() + "\n\n";
      stream += "data: [DONE]\n\n";
      res.status = 200;
      res.set_content(stream, "text/event-stream");
      return;
    }
    return send_fake_json(res, 200, {{"output", items}});
  }
  if (req.method == "POST" && ends_with(path, ":generateContent")) {
    return send_fake_json(
        res, 200,
        {{"candidates",
          json::array(
              {{{"content",
                 {{"parts",
                   json::array({{{"inlineData", {{"mimeType", "image/png"}, {"data", picture_base64(1)}}}}})}}}}})}});
  }
  if (req.method == "POST" && ends_with(path, "/generate")) {
    int n = requested_count(rec, req);
    json data = json::array();
    for (int i = 0; i < n; ++i) data.push_back(picture_base64(static_cast<unsigned>(i + 1)));
    return send_fake_json(res, 200, {{"data", data}});
  }
  if (req.method == "POST" && ends_with(path, "/tasks")) {
    std::lock_guard lk(mu_);
    // A new task starts its status sequence over.
    task_polls_ = 0;
    return send_fake_json(res, 200, {{"data", {{"id", task_id_}}}});
  }
  if (req.method == "GET" && path.find("/tasks/") != std::string::npos) {
    std::string status;
    {
      std::lock_guard lk(mu_);
      // The last status repeats. With statuses {"queued", "running", "completed"}, polls 0 to 3
      // answer queued, running, completed, completed.
      std::size_t i = std::min(task_polls_, task_statuses_.size() - 1);
      status = task_statuses_[i];
      ++task_polls_;
    }
    json data = {{"status", status}};
    // The image is attached only when the status is exactly "completed".
    if (status == "completed") data["image"] = picture_base64(1);
    return send_fake_json(res, 200, {{"data", data}});
  }
  send_fake_json(res, 404, {{"error", {{"message", "no route " + path}, {"type", "not_found"}}}});
}

void FakeRelay::handle_file(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lk(mu_);
    // File requests go to their own log, but scripts are looked up in the same table the relay
    // uses, keyed by path.
    file_requests_.push_back(record_request(req));
  }
  if (auto action = scripts_.take(req.path); action && perform_fake_action(*action, waiter_, req, res)) return;
  if (req.path == "/redirect" && req.has_param("to")) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
    return;
  }
  if (req.path.rfind("/files/", 0) == 0) {
    res.status = 200;
    // Every name under /files/ returns the same picture, seed 7.
    res.set_content(picture(7), "image/png");
    return;
  }
  // Anything else gets a 404 with no body.
  res.status = 404;
}

}  // namespace lumidrel::fakes
