/*
 * Answers RunningHub-style OpenAPI calls from a local cpp-httplib server so tests can drive a
 * client against scripted behaviour. Every request passes through handle(), which records it, runs
 * any test hook, then lets a path script (a queued one-time action first, then a standing one)
 * answer before speak() produces the normal service answer. speak() checks the carried API key,
 * then creates, polls, cancels or reports tasks kept in tasks_. Control routes under "/__fake/"
 * bypass recording and scripts and map JSON onto the public setters. All shared state sits behind
 * mu_, which is never held while a hook or a control extension runs.
 */
#include "fakes/fake_runninghub.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace lumidrel::fakes {

namespace {

// A 2 × 2 RGB picture (red, green / blue, white): small, but a real PNG that
// any decoder accepts, so downloads can be checked as images.
constexpr char kResultPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x12\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\xc0\x00\xc2\x0c\xff\x81\x00"
    "\x00\x1f\xee\x05\xfb\xf1\xab\xba\x77\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

const std::string& result_png() {
  // Building the string with an explicit length keeps the embedded zero bytes and drops only the
  // literal's terminating NUL; a plain C-string constructor would stop at the first zero byte.
  static const std::string png(kResultPng, sizeof kResultPng - 1);
  return png;
}

// Gives the 64-character lowercase hex form of the SHA-256 of the bytes, used to name uploads by
// their content, so identical files always get the same name.
std::string hex_sha256(const std::string& input) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // High nibble first, then low: a byte 0xa5 becomes "a5".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string ascii_lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which would be undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The service's error envelope: an application code and message with null data, always sent with
// HTTP status 200 by the callers.
json service_error(int code, const std::string& msg) { return {{"code", code}, {"msg", msg}, {"data", nullptr}}; }

// Balances travel as decimal text without trailing zeros ("123.5", "100").
std::string coins_text(double value) {
  // Six decimals, then trailing zeros are trimmed: 123.5 gives "123.500000", then "123.5"; 100
  // gives "100.000000", then "100.", then "100"; 0 ends as "0". The "%.6f" format always yields a
  // '.', so the trim never eats integer digits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  std::string s = buf;
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// What a reported status means to the fake itself: which outputs answer it
// gives and how the task counts in the queue.
enum class Phase { Queued, Running, Succeeded, Failed, Canceled };

// Normalises before lookup: '-' and ' ' become '_' and ASCII letters are uppercased, so "done"
// matches "DONE" and "task-not-finish" becomes "TASK_NOT_FINISH". Any text in none of the four
// sets counts as Running.
Phase phase_of(const std::string& status) {
  std::string s;
  for (char c : status)
    s += (c == '-' || c == ' ') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> succeeded = {"DONE",   "SUCCESS", "COMPLETE", "FINISHED", "COMPLETED", "SUCCEEDED",
                                                  "已完成", "完成",    "处理完成", "成功",     "已成功"};
  static const std::set<std::string> failed = {"FAIL", "ERROR", "FAILED", "失败", "已失败", "处理失败"};
  static const std::set<std::string> canceled = {"CANCELED", "CANCELLED", "取消", "已取消"};
  static const std::set<std::string> queued = {"QUEUED", "PENDING", "排队中", "队列中", "等待中"};
  if (succeeded.count(s)) return Phase::Succeeded;
  if (failed.count(s)) return Phase::Failed;
  if (canceled.count(s)) return Phase::Canceled;
  if (queued.count(s)) return Phase::Queued;
  return Phase::Running;
}

// Queued and Running are the only phases a cancel can still change.
bool is_final(Phase p) { return p == Phase::Succeeded || p == Phase::Failed || p == Phase::Canceled; }

// The nodeInfoList rule the service enforces: an array of entries with text
// nodeId and fieldName and some fieldValue.
bool valid_node_info_list(const json& body) {
  // An empty nodeInfoList array passes; a missing or non-array one fails.
  if (!body.is_object() || !body.contains("nodeInfoList") || !body["nodeInfoList"].is_array()) return false;
  for (const auto& entry : body["nodeInfoList"]) {
    if (!entry.is_object() || !entry.contains("fieldValue")) return false;
    // value() yields null for an absent member, which fails is_string, so a missing nodeId or
    // fieldName rejects the body.
    if (!entry.value("nodeId", json()).is_string() || !entry.value("fieldName", json()).is_string()) return false;
  }
  return true;
}

// An absent instanceType is accepted; when present it must be exactly the string "default" or
// "plus".
bool valid_instance_type(const json& body) {
  if (!body.contains("instanceType")) return true;
  const auto& t = body["instanceType"];
  return t.is_string() && (t == "default" || t == "plus");
}

// Strings come back unchanged and integers as their decimal text (workflowId 123 gives "123").
// Floats, other types, a missing key or a non-object body give "", which callers treat as "no id".
std::string id_text(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return {};
}

// Converts a "/__fake/tasks" body into a TaskScript. A member that is missing keeps the TaskScript
// default, and a member of the wrong JSON type throws, which control() turns into HTTP 400.
TaskScript task_script_from_json(const json& j) {
  TaskScript s;
  if (j.contains("task_id")) s.task_id = j["task_id"].get<std::string>();
  if (j.contains("statuses")) {
    s.steps.clear();
    for (const auto& st : j["statuses"]) s.steps.emplace_back(st.get<std::string>());
  }
  // Parsed after "statuses" and clearing the steps again, so "steps" wins when a body has both.
  if (j.contains("steps")) {
    s.steps.clear();
    for (const auto& st : j["steps"]) {
      // at() throws when a step has no "status", whereas the other step members are optional.
      TaskStep step(st.at("status").get<std::string>());
      if (st.contains("percent")) step.percent = st["percent"].get<double>();
      if (st.contains("queue_ahead")) step.queue_ahead = st["queue_ahead"].get<int>();
      if (st.contains("extra")) step.extra = st["extra"];
      s.steps.push_back(step);
    }
  }
  s.failure_message = j.value("failure_message", s.failure_message);
  // The default is a string, so a numeric consume_coins throws rather than being converted.
  s.consume_coins = j.value("consume_coins", s.consume_coins);
  if (j.contains("outputs")) s.outputs = j["outputs"];
  if (j.contains("submit_extra")) s.submit_extra = j["submit_extra"];
  s.result_stream_bytes = j.value("result_stream_bytes", std::uint64_t{0});
  s.result_stream_chunked = j.value("result_stream_chunked", false);
  return s;
}

}  // namespace

json RunningHubRequest::json_body() const {
  // Parsing with exceptions disabled returns a discarded value on bad JSON; that is mapped to
  // null, so callers test is_object() instead of catching.
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

FakeRunningHub::FakeRunningHub() : random_(std::random_device{}()) {}

FakeRunningHub::~FakeRunningHub() { stop(); }

bool FakeRunningHub::start(int port) {
  // Holding mu_ keeps two concurrent start() calls from both building a server; a running server
  // makes this a no-op that reports success.
  std::lock_guard lk(mu_);
  if (server_.running()) return true;
  auto srv = std::make_unique<httplib::Server>();
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // Every GET and POST path goes to handle(), which does its own routing, so unknown paths still
  // get recorded.
  srv->Get(".*", h);
  srv->Post(".*", h);
  // Delayed answers hold a thread each while clients keep polling on other
  // connections: more threads than the default handful.
  srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // A short idle limit lets stop() (and so "down") finish without waiting out
  // the default five seconds of kept-alive connections.
  srv->set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this the second one
  // waits for the client's delayed acknowledgement, some 40 ms per answer.
  srv->set_tcp_nodelay(true);
  // Port 0 lets the loopback server choose a free port; port() then reports the one chosen.
  return server_.start(std::move(srv), port);
}

void FakeRunningHub::stop() {
  // Waiters are woken before the server is stopped so handlers sleeping in a delay return at once
  // instead of keeping the shutdown waiting.
  if (!server_.running()) return;
  waiter_.wake_all();
  server_.stop();
}

void FakeRunningHub::set_down(bool down) {
  // Coming back up reuses the last port, which the operating system may still hold briefly; up to
  // 50 attempts 20 ms apart give it about a second, and a final failure is not reported.
  if (down) return stop();
  int port = server_.port();
  for (int attempt = 0; attempt < 50 && !start(port); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void FakeRunningHub::add_key(const std::string& api_key, double balance, bool revoked) {
  std::lock_guard lk(mu_);
  keys_[api_key] = Key{balance, revoked};
}

void FakeRunningHub::revoke_key(const std::string& api_key) {
  std::lock_guard lk(mu_);
  // operator[] creates a missing key, so revoking an unknown key adds it with zero balance and
  // revoked set.
  keys_[api_key].revoked = true;
}

void FakeRunningHub::set_reply(const std::string& path, int status, const std::string& body,
                               const std::string& content_type) {
  std::lock_guard lk(mu_);
  // Only the fields given here are replaced, so a standing reply and a standing delay on the same
  // path combine into one action.
  auto& a = scripts_[path].always;
  if (!a) a = FakeAction{};
  a->status = status;
  a->body = body;
  a->content_type = content_type;
}

void FakeRunningHub::set_delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  auto& a = scripts_[path].always;
  if (!a) a = FakeAction{};
  a->delay = delay;
}

void FakeRunningHub::queue_reply(const std::string& path, int status, const std::string& body,
                                 const std::string& content_type) {
  push(path, FakeAction::reply(status, body, content_type));
}

// One-time actions of a path are taken front first by take_action(), ahead of its standing action.
void FakeRunningHub::push(const std::string& path, FakeAction action) {
  std::lock_guard lk(mu_);
  scripts_[path].once.push_back(std::move(action));
}

void FakeRunningHub::fail_next(const std::string& path, int count, Failure how) {
  // Each of the count requests gets its own one-time action; a count of 0 or less queues nothing.
  for (int i = 0; i < count; ++i) {
    if (how == Failure::Close)
      push(path, FakeAction::drop());
    else
      push(path, FakeAction::reply(500, "<html><body>500 Internal Server Error</body></html>", "text/html"));
  }
}

// Only path scripts are dropped; keys, tasks and recorded requests stay.
void FakeRunningHub::clear_scripts() {
  {
    std::lock_guard lk(mu_);
    scripts_.clear();
  }
  // Woken after the lock is released, so a handler waking from a delay can take mu_ at once.
  waiter_.wake_all();
}

// Queued scripts are consumed one per submission, in order, before default_task_ is used.
void FakeRunningHub::queue_task(TaskScript script) {
  std::lock_guard lk(mu_);
  task_queue_.push_back(std::move(script));
}

void FakeRunningHub::set_default_task(TaskScript script) {
  std::lock_guard lk(mu_);
  default_task_ = std::move(script);
}

// Copies under the lock, so callers get a snapshot that later polls do not change.
std::vector<FakeTask> FakeRunningHub::tasks() const {
  std::lock_guard lk(mu_);
  return tasks_;
}

std::optional<FakeTask> FakeRunningHub::task(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& t : tasks_)
    if (t.id == id) return t;
  return std::nullopt;
}

std::optional<std::string> FakeRunningHub::uploaded(const std::string& file_name) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(file_name);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<RunningHubRequest> FakeRunningHub::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  // An empty path means every recorded request, in arrival order.
  if (path.empty()) return requests_;
  std::vector<RunningHubRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeRunningHub::on_request(std::function<void(const RunningHubRequest&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void FakeRunningHub::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// A fresh fake, except that the server keeps running and control routes and the control extension
// stay as they were.
void FakeRunningHub::reset() {
  {
    std::lock_guard lk(mu_);
    keys_.clear();
    scripts_.clear();
    task_queue_.clear();
    default_task_ = TaskScript{};
    tasks_.clear();
    uploads_.clear();
    requests_.clear();
    hook_ = nullptr;
  }
  // Wakes any handler waiting in a delay so it gives up instead of answering from cleared state.
  waiter_.wake_all();
}

void FakeRunningHub::extend_control(ControlExtension extension) {
  std::lock_guard lk(mu_);
  control_extension_ = std::move(extension);
}

void FakeRunningHub::enable_control_routes() {
  std::lock_guard lk(mu_);
  control_routes_ = true;
}

// Lookup order: the path's next one-time action, then its standing action, then the standing
// action of "" as a catch-all. One-time actions are never taken from "". Nothing found means the
// normal answer.
std::optional<FakeAction> FakeRunningHub::take_action(const std::string& path) {
  std::lock_guard lk(mu_);
  if (auto it = scripts_.find(path); it != scripts_.end()) {
    if (!it->second.once.empty()) {
      FakeAction a = std::move(it->second.once.front());
      it->second.once.pop_front();
      return a;
    }
    if (it->second.always) return it->second.always;
  }
  if (auto it = scripts_.find(""); it != scripts_.end() && it->second.always) return it->second.always;
  return std::nullopt;
}

// Called with mu_ held from submit(), so the uniqueness check against tasks_ sees every task made
// so far.
std::string FakeRunningHub::new_task_id() {
  // Ids look like the service's: 19 digits starting with "19".
  for (;;) {
    std::string id = "19";
    // "19" plus 17 random digits makes 19 characters; the loop retries until no existing task has
    // the id.
    for (int i = 0; i < 17; ++i) id += static_cast<char>('0' + random_() % 10);
    if (std::none_of(tasks_.begin(), tasks_.end(), [&](const FakeTask& t) { return t.id == id; })) return id;
  }
}

void FakeRunningHub::handle(const httplib::Request& req, httplib::Response& res) {
  // Control requests are neither recorded nor subject to path scripts or the key check.
  if (req.path.rfind("/__fake/", 0) == 0) return control(req, res);

  RunningHubRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  // Copied into a map, so a repeated query parameter keeps its last value.
  for (const auto& [k, v] : req.params) rec.query[k] = v;
  // cpp-httplib files the connection's addresses among the headers; the
  // client never sent those.
  static const std::set<std::string> connection_fields = {"local_addr", "local_port", "remote_addr", "remote_port"};
  for (const auto& [k, v] : req.headers)
    if (!connection_fields.count(ascii_lower(k))) rec.headers[ascii_lower(k)] = v;
  rec.authorization = req.get_header_value("Authorization");
  // For multipart requests the "file" part is recorded only by name and size and the other parts
  // go to form; body stays empty.
  if (req.is_multipart_form_data()) {
    for (const auto& [name, part] : req.files) {
      if (name == "file") {
        rec.has_file = true;
        rec.file_name = part.filename;
        rec.file_size = part.content.size();
      } else {
        rec.form[name] = part.content;
      }
    }
  } else {
    rec.body = req.body;
  }
  std::function<void(const RunningHubRequest&)> hook;
  {
    std::lock_guard lk(mu_);
    // The request is recorded before any script runs, so failed, dropped and delayed requests all
    // count.
    requests_.push_back(rec);
    hook = hook_;
  }
  // The hook runs outside mu_, so it may call the fake's own methods (which lock mu_) without
  // deadlocking.
  if (hook) hook(rec);

  // A wait is cut short (503) by a stop or a reset.
  if (auto action = take_action(req.path); action && perform_fake_action(*action, waiter_, req, res)) return;
  speak(req, rec, res);
}

void FakeRunningHub::speak(const httplib::Request& req, const RunningHubRequest& rec, httplib::Response& res) {
  const std::string& path = req.path;
  const bool get = req.method == "GET";
  json body = rec.json_body();
  // mu_ is held for the whole answer; the stream providers below capture only values, so they
  // never touch tasks_ after the lock is released.
  std::lock_guard lk(mu_);

  if (get && path.rfind("/__files/", 0) == 0) {
    // Nine characters is the length of "/__files/"; the rest must be a known task id followed by
    // ".png", and anything else is answered 404.
    std::string name = path.substr(9);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
      name.resize(name.size() - 4);
      for (const auto& t : tasks_) {
        if (t.id != name) continue;
        if (const auto total = t.script.result_stream_bytes; total > 0) {
          // Pieces of 1 MiB made as the client takes them; a client that goes
          // away ends the stream.
          auto piece = [total](std::size_t offset, httplib::DataSink& sink) {
            // One shared MiB of zeros serves every piece after the first; nothing grows with the
            // stream's size.
            static const std::string zeros(1 << 20, '\0');
            const std::string head = result_png().substr(0, 8);
            if (offset >= total) return false;
            // The first write carries the 8-byte PNG signature, later writes up to 1 MiB of zeros.
            // Example: total 3 MiB gives 8 bytes, then pieces of 1 MiB, then a final shorter one;
            // total 5 gives just the first 5 signature bytes.
            const std::string_view block = offset == 0 ? std::string_view(head) : std::string_view(zeros);
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - offset));
            return sink.write(block.data(), n);
          };
          if (t.script.result_stream_chunked) {
            // A chunked stream has no declared length, so the end must be signalled explicitly
            // with sink.done().
            res.set_chunked_content_provider("image/png", [piece, total](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= total) {
                sink.done();
                return true;
              }
              return piece(offset, sink);
            });
          } else {
            // With a declared length cpp-httplib sends Content-Length and keeps asking for pieces
            // until that many bytes have gone out.
            res.set_content_provider(
                static_cast<std::size_t>(total), "image/png",
                [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return piece(offset, sink); });
          }
          return;
        }
        // The scripted bytes when set, the built-in PNG otherwise.
        return res.set_content(t.script.result_bytes.value_or(result_png()), "image/png");
      }
    }
    res.status = 404;
    return res.set_content("Not Found", "text/plain");
  }

  // Where each call carries its key, as the client sends it.
  enum class KeyIn { None, Body, Form, Query };
  struct Route {
    const char* method;
    const char* path;
    bool bearer;
    KeyIn key_in;
  };
  // Order matters: upload is found as routes[0] and the AI-app run as routes[2], so moving those
  // entries breaks the checks below.
  static const Route routes[] = {
      {"POST", "/openapi/v2/media/upload/binary", true, KeyIn::Form},
      {"POST", "/task/openapi/create", false, KeyIn::Body},
      {"POST", "/openapi/v2/run/ai-app/", true, KeyIn::None},  // followed by the app id
      {"POST", "/task/openapi/status", true, KeyIn::Body},
      {"POST", "/task/openapi/outputs", true, KeyIn::Body},
      {"POST", "/openapi/v2/query", true, KeyIn::None},
      {"POST", "/task/openapi/cancel", true, KeyIn::Body},
      {"POST", "/uc/openapi/accountStatus", true, KeyIn::Body},
      {"GET", "/uc/openapi/accountStatus", true, KeyIn::Query},
      {"GET", "/openapi/v2/queue/status", true, KeyIn::None},
  };
  const Route* route = nullptr;
  for (const auto& r : routes) {
    std::string_view p = r.path;
    // An entry ending in '/' is a prefix that needs something after it
    // ("/openapi/v2/run/ai-app/42"); every other entry must match the path exactly, and the method
    // must match too.
    bool match = p.back() == '/' ? path.size() > p.size() && path.compare(0, p.size(), p) == 0 : path == p;
    if (match && req.method == r.method) route = &r;
  }
  // Unknown routes get a 404 with a Spring-style error body instead of the service envelope.
  if (!route)
    return send_fake_json(res, 404, {{"timestamp", 0}, {"status", 404}, {"error", "Not Found"}, {"path", path}});
  const bool upload = route == &routes[0];

  // ---- the key -------------------------------------------------------------
  std::vector<std::string> carried;
  if (route->bearer && req.has_header("Authorization")) {
    auto auth = req.get_header_value("Authorization");
    // A "Bearer " prefix is stripped; any other Authorization value is used whole as the key.
    carried.push_back(auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth);
  }
  if (route->key_in == KeyIn::Body && body.is_object() && body.contains("apiKey"))
    carried.push_back(body["apiKey"].is_string() ? body["apiKey"].get<std::string>() : body["apiKey"].dump());
  if (route->key_in == KeyIn::Form && rec.form.count("apiKey")) carried.push_back(rec.form.at("apiKey"));
  if (route->key_in == KeyIn::Query && rec.query.count("apiKey")) carried.push_back(rec.query.at("apiKey"));
  // Every carried copy must equal the first and that key must be known and not revoked. Example:
  // bearer "abc" with body apiKey "abc" passes; bearer "abc" with "xyz" fails; no key anywhere
  // fails.
  auto key_it = carried.empty() ? keys_.end() : keys_.find(carried.front());
  bool key_ok = key_it != keys_.end() && !key_it->second.revoked &&
                std::all_of(carried.begin(), carried.end(), [&](const std::string& k) { return k == carried.front(); });
  if (!key_ok) {
    json err = service_error(412, "APIKEY_INVALID");
    if (upload) err["message"] = "APIKEY_INVALID";
    return send_fake_json(res, 200, err);
  }
  // Points into keys_, which stays unchanged while mu_ is held, so key and key_it stay valid for
  // the rest of the answer.
  const std::string& key = key_it->first;

  // Tasks of other keys are invisible, so polling another account's task id answers "task not
  // found".
  auto find_task = [&](const std::string& id) -> FakeTask* {
    for (auto& t : tasks_)
      if (t.id == id && t.api_key == key) return &t;
    return nullptr;
  };
  // The status a task shows without being polled again.
  auto current_status = [](const FakeTask& t) {
    if (t.canceled) return std::string("CANCELED");
    // submit() never stores a task without steps, so front() is safe; an unpolled task reports its
    // first step.
    return t.last_status.empty() ? t.script.steps.front().status : t.last_status;
  };
  auto outputs_of = [&](const FakeTask& t) -> json {
    if (t.script.outputs) return *t.script.outputs;
    // The default output is a single PNG entry pointing back at this server's file route for the
    // task.
    return json::array({{{"fileUrl", url() + file_path(t.id)},
                         {"fileType", "png"},
                         {"taskCostTime", "3"},
                         {"nodeId", "9"},
                         {"consumeCoins", t.script.consume_coins}}});
  };
  auto client_id = [&] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "0123456789abcdef"[random_() % 16];
    return s;
  };
  // The returned reference stays valid only until the next push to tasks_, so callers use it
  // straight away.
  auto submit = [&](const std::string& workflow_id) -> FakeTask& {
    TaskScript script = default_task_;
    if (!task_queue_.empty()) {
      script = std::move(task_queue_.front());
      task_queue_.pop_front();
    }
    // A script given with no steps becomes a task that succeeds on its first poll.
    if (script.steps.empty()) script.steps = {TaskStep("SUCCESS")};
    FakeTask t;
    t.id = script.task_id.value_or(new_task_id());
    t.api_key = key;
    t.submit_path = path;
    t.workflow_id = workflow_id;
    t.submission = body;
    t.script = std::move(script);
    tasks_.push_back(std::move(t));
    return tasks_.back();
  };
  // One status poll: the current step, then on to the next (the last repeats).
  auto poll = [](FakeTask& t) {
    // The index stops at the last step: with QUEUED, RUNNING, SUCCESS, polls 0, 1, 2 and 3 answer
    // QUEUED, RUNNING, SUCCESS, SUCCESS. A canceled task still advances polls but reports
    // CANCELED.
    TaskStep step = t.script.steps[std::min(t.polls, t.script.steps.size() - 1)];
    ++t.polls;
    if (t.canceled) step = TaskStep("CANCELED");
    t.last_status = step.status;
    return step;
  };
  auto add_step_fields = [](json& answer, const TaskStep& step) {
    if (step.percent) answer["percent"] = *step.percent;
    if (step.queue_ahead) answer["queueAhead"] = *step.queue_ahead;
    // Extra members are merged last and so overwrite any member of the same name, including status
    // fields.
    for (const auto& [k, v] : step.extra.items()) answer[k] = v;
  };

  // ---- upload ----------------------------------------------------------------
  if (upload) {
    if (!req.has_file("file")) {
      json err = service_error(400, "file is required");
      err["message"] = "file is required";
      return send_fake_json(res, 200, err);
    }
    auto part = req.get_file_value("file");
    std::string ext = "png";
    // Only an extension of at most five alphanumeric characters is kept, lowercased ("photo.JPEG"
    // gives "jpeg"); no dot, a longer suffix or other characters fall back to "png".
    if (auto dot = part.filename.rfind('.'); dot != std::string::npos && part.filename.size() - dot - 1 <= 5) {
      std::string e = ascii_lower(part.filename.substr(dot + 1));
      if (!e.empty() && std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isalnum(c); })) ext = e;
    }
    // Content-addressed: uploading the same bytes twice gives the same name and overwrites the
    // stored copy.
    std::string name = "api/" + hex_sha256(part.content) + "." + ext;
    uploads_[name] = part.content;
    return send_fake_json(
        res, 200,
        {{"code", 0},
         {"msg", "success"},
         {"data", {{"fileName", name}, {"type", "image"}, {"size", std::to_string(part.content.size() / 1024)}}}});
  }

  // ---- submissions -------------------------------------------------------------
  if (path == "/task/openapi/create") {
    // Checks run in order: workflowId, nodeInfoList, instanceType, then the optional workflow
    // text; the first failure answers and no task is made.
    std::string workflow_id = id_text(body, "workflowId");
    if (workflow_id.empty()) return send_fake_json(res, 200, service_error(400, "workflowId is required"));
    if (!valid_node_info_list(body)) return send_fake_json(res, 200, service_error(803, "APIKEY_INVALID_NODE_INFO"));
    if (!valid_instance_type(body)) return send_fake_json(res, 200, service_error(400, "invalid instanceType"));
    if (body.contains("workflow")) {
      // The service takes the workflow as JSON text, never as an object.
      const auto& w = body["workflow"];
      if (!w.is_string() || !json::parse(w.get<std::string>(), nullptr, false).is_object())
        return send_fake_json(res, 200, service_error(400, "invalid workflow"));
    }
    auto& t = submit(workflow_id);
    // promptTips is JSON text, not an object; submit_extra members merged below can replace any of
    // these members.
    json data = {{"netWssUrl", nullptr},
                 {"taskId", t.id},
                 {"clientId", client_id()},
                 {"taskStatus", "QUEUED"},
                 {"promptTips", R"({"result": true, "error": null, "outputs_to_execute": ["9"], "node_errors": {}})"}};
    for (const auto& [k, v] : t.script.submit_extra.items()) data[k] = v;
    return send_fake_json(res, 200, {{"code", 0}, {"msg", "success"}, {"data", data}});
  }

  if (route == &routes[2]) {
    if (!valid_node_info_list(body)) return send_fake_json(res, 200, service_error(803, "APIKEY_INVALID_NODE_INFO"));
    if (!valid_instance_type(body)) return send_fake_json(res, 200, service_error(400, "invalid instanceType"));
    // The AI-app id is whatever follows the route prefix, so ".../ai-app/42" records workflow_id
    // "42".
    auto& t = submit(path.substr(std::string_view(route->path).size()));
    json answer = {{"taskId", t.id},     {"status", "QUEUED"},      {"errorCode", ""}, {"errorMessage", ""},
                   {"results", nullptr}, {"clientId", client_id()}, {"promptTips", ""}};
    for (const auto& [k, v] : t.script.submit_extra.items()) answer[k] = v;
    return send_fake_json(res, 200, answer);
  }

  // ---- task queries --------------------------------------------------------------
  if (path == "/task/openapi/status") {
    // Each successful call advances the task by one step via poll().
    auto* t = find_task(id_text(body, "taskId"));
    if (!t) return send_fake_json(res, 200, service_error(404, "task not found"));
    auto step = poll(*t);
    json answer = {{"code", 0}, {"msg", "success"}, {"data", step.status}};
    add_step_fields(answer, step);
    return send_fake_json(res, 200, answer);
  }

  if (path == "/openapi/v2/query") {
    std::string id = id_text(body, "taskId");
    auto* t = find_task(id);
    // An unknown id here still answers in the v2 shape, with status FAILED and errorCode "404".
    if (!t)
      return send_fake_json(res, 200,
                            {{"taskId", id},
                             {"status", "FAILED"},
                             {"errorCode", "404"},
                             {"errorMessage", "task not found"},
                             {"results", nullptr}});
    auto step = poll(*t);
    Phase phase = phase_of(step.status);
    json answer = {{"taskId", t->id},
                   {"status", step.status},
                   {"errorCode", ""},
                   {"errorMessage", ""},
                   {"failedReason", json::object()},
                   {"usage", json::object()},
                   {"results", nullptr},
                   {"clientId", ""},
                   {"promptTips", ""}};
    // Only Succeeded fills usage and results and only Failed fills the error members; Queued,
    // Running and Canceled keep the empty defaults.
    if (phase == Phase::Succeeded) {
      answer["usage"] = {{"consumeCoins", t->script.consume_coins}, {"taskCostTime", "3"}};
      if (t->script.outputs) {
        // Scripted outputs are passed through as results unchanged; otherwise each default output
        // is reshaped into a url, outputType and text entry.
        answer["results"] = *t->script.outputs;
      } else {
        answer["results"] = json::array();
        for (const auto& o : outputs_of(*t))
          answer["results"].push_back({{"url", o["fileUrl"]}, {"outputType", o["fileType"]}, {"text", nullptr}});
      }
    } else if (phase == Phase::Failed) {
      answer["errorCode"] = "805";
      answer["errorMessage"] = t->script.failure_message;
      answer["failedReason"] = {{"exception_message", t->script.failure_message}, {"node_name", "KSampler"}};
    }
    add_step_fields(answer, step);
    return send_fake_json(res, 200, answer);
  }

  if (path == "/task/openapi/outputs") {
    auto* t = find_task(id_text(body, "taskId"));
    if (!t) return send_fake_json(res, 200, service_error(404, "task not found"));
    // Reads the status last reported without polling, so asking for outputs never moves a task
    // forward.
    switch (phase_of(current_status(*t))) {
      case Phase::Succeeded:
        return send_fake_json(res, 200, {{"code", 0}, {"msg", "success"}, {"data", outputs_of(*t)}});
      case Phase::Queued:
        return send_fake_json(res, 200, service_error(813, "APIKEY_TASK_IS_QUEUED"));
      case Phase::Running:
        return send_fake_json(res, 200, service_error(804, "APIKEY_TASK_IS_RUNNING"));
      case Phase::Failed:
      case Phase::Canceled: {
        json err = service_error(805, "APIKEY_TASK_STATUS_ERROR");
        // A cancel reports its own fixed reason instead of the script's failure message.
        std::string why = t->canceled ? "任务已取消" : t->script.failure_message;
        err["data"] = {{"failedReason", {{"node_name", "KSampler"}, {"exception_message", why}, {"traceback", ""}}}};
        return send_fake_json(res, 200, err);
      }
    }
  }

  if (path == "/task/openapi/cancel") {
    auto* t = find_task(id_text(body, "taskId"));
    if (!t) return send_fake_json(res, 200, service_error(404, "task not found"));
    // A finished task stays as it ended.
    if (!is_final(phase_of(current_status(*t)))) t->canceled = true;
    return send_fake_json(res, 200, {{"code", 0}, {"msg", "success"}, {"data", nullptr}});
  }

  // ---- account and queue ---------------------------------------------------------
  int running = 0, queued = 0;
  for (const auto& t : tasks_) {
    if (t.api_key != key) continue;
    Phase p = phase_of(current_status(t));
    running += p == Phase::Running;
    queued += p == Phase::Queued;
  }
  // Both the POST and the GET route of the account status end here; the key check above ensures
  // key_it is valid.
  if (path == "/uc/openapi/accountStatus")
    return send_fake_json(res, 200,
                          {{"code", 0},
                           {"msg", "success"},
                           {"data",
                            {{"remainCoins", coins_text(key_it->second.balance)},
                             {"currentTaskCounts", std::to_string(running + queued)},
                             {"apiType", "NORMAL"}}}});
  // The queue status call.
  send_fake_json(
      res, 200,
      {{"code", 0},
       {"msg", "success"},
       {"data", {{"runningCount", running}, {"queuedCount", queued}, {"totalCurrentTasks", running + queued}}}});
}

void FakeRunningHub::control(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lk(mu_);
    // Without enable_control_routes() these paths answer 404 as if absent.
    if (!control_routes_) return send_fake_json(res, 404, {{"error", "not found"}});
  }
  const std::string& path = req.path;
  // An empty body counts as an empty object, so bodiless calls such as reset work.
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded()) return send_fake_json(res, 400, {{"error", "body is not JSON"}});
  // at() and get() throw on missing or mistyped members; the handler below turns that into HTTP
  // 400 carrying the library's message.
  try {
    // Only the keys and tasks routes check the method; the other control paths accept any method.
    if (path == "/__fake/keys" && req.method == "POST") {
      add_key(body.at("api_key").get<std::string>(), body.value("balance", 0.0), body.value("revoked", false));
    } else if (path == "/__fake/revoke") {
      revoke_key(body.at("api_key").get<std::string>());
    } else if (path == "/__fake/reply") {
      FakeAction a;
      a.status = body.value("status", 200);
      const auto& b = body.contains("body") ? body["body"] : json("");
      // A JSON body other than a string is sent as its serialised text, so {"code":0} goes out as
      // that JSON.
      a.body = b.is_string() ? b.get<std::string>() : b.dump();
      a.content_type = body.value("content_type", a.content_type);
      // "once" queues the reply for the next request only; otherwise it becomes the path's
      // standing reply.
      if (body.value("once", false))
        push(body.at("path").get<std::string>(), a);
      else
        set_reply(body.at("path").get<std::string>(), *a.status, a.body, a.content_type);
    } else if (path == "/__fake/delay") {
      std::chrono::milliseconds d(body.at("ms").get<long>());
      if (body.value("once", false))
        push(body.at("path").get<std::string>(), FakeAction::after(d));
      else
        set_delay(body.at("path").get<std::string>(), d);
    } else if (path == "/__fake/fail") {
      fail_next(body.at("path").get<std::string>(), body.value("count", 1),
                body.value("close", false) ? Failure::Close : Failure::Http500);
    } else if (path == "/__fake/tasks" && req.method == "POST") {
      queue_task(task_script_from_json(body));
    } else if (path == "/__fake/tasks") {
      json list = json::array();
      for (const auto& t : tasks())
        list.push_back({{"id", t.id},
                        {"api_key", t.api_key},
                        {"submit_path", t.submit_path},
                        {"workflow_id", t.workflow_id},
                        {"submission", t.submission},
                        {"polls", t.polls},
                        {"last_status", t.last_status},
                        {"canceled", t.canceled}});
      return send_fake_json(res, 200, list);
    } else if (path == "/__fake/reset") {
      reset();
    } else if (path == "/__fake/requests") {
      json list = json::array();
      // A missing path parameter comes back empty, which requests() treats as "all".
      for (const auto& r : requests(req.get_param_value("path")))
        list.push_back({{"method", r.method},
                        {"path", r.path},
                        {"query", r.query},
                        {"headers", r.headers},
                        {"authorization", r.authorization},
                        {"body", r.body},
                        {"form", r.form},
                        {"file_name", r.has_file ? json(r.file_name) : json()},
                        {"file_size", r.file_size}});
      return send_fake_json(res, 200, list);
    } else {
      ControlExtension extension;
      {
        std::lock_guard lk(mu_);
        // The extension is copied under the lock and called outside it, so it may call back into
        // this fake.
        extension = control_extension_;
      }
      if (auto answer = extension ? extension(req.method, path, body) : std::nullopt)
        return send_fake_json(res, 200, *answer);
      return send_fake_json(res, 404, {{"error", "not found"}});
    }
    return send_fake_json(res, 200, {{"ok", true}});
  } catch (const std::exception& e) {
    return send_fake_json(res, 400, {{"error", e.what()}});
  }
}

}  // namespace lumidrel::fakes
