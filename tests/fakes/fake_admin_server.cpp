#include "fakes/fake_admin_server.hpp"

#include <openssl/sha.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>

namespace lumidrel::fakes {

namespace {

std::string text(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Handlers that wait (delays, silence) wake up when the fake stops or its
// script changes, so stopping never waits for a long delay to run out.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;
};
Waiter& waiter() {
  static Waiter w;
  return w;
}
void wake_waiters() {
  std::lock_guard lk(waiter().mu);
  ++waiter().generation;
  waiter().cv.notify_all();
}
// Sleeps up to d; returns early (false) when woken.
bool wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(waiter().mu);
  auto gen = waiter().generation;
  return !waiter().cv.wait_for(lk, d, [&] { return waiter().generation != gen; });
}

}  // namespace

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

json RecordedRequest::json_body() const {
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

FakeAdminServer::FakeAdminServer() = default;

FakeAdminServer::~FakeAdminServer() { stop(); }

bool FakeAdminServer::start(int port) {
  std::lock_guard lk(mu_);
  if (server_) return true;  // already up
  auto srv = std::make_unique<httplib::Server>();
  install_routes(*srv);
  // Clients keep connections open; a short idle limit lets stop() (and so
  // "down") finish without waiting out the default five seconds.
  srv->set_keep_alive_timeout(1);
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port = srv->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else if (!srv->bind_to_port("127.0.0.1", port)) {
    return false;
  }
  port_ = port;
  auto* raw = srv.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only ends a listener that is already running: wait for it, so a
  // test may go "down" straight after starting.
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_ = std::move(srv);
  return true;
}

void FakeAdminServer::stop() {
  std::unique_ptr<httplib::Server> srv;
  std::thread t;
  {
    std::lock_guard lk(mu_);
    srv = std::move(server_);
    t = std::move(thread_);
  }
  if (!srv) return;
  wake_waiters();
  srv->stop();
  if (t.joinable()) t.join();
}

void FakeAdminServer::set_down(bool down) {
  if (down) return stop();
  int port = port_;
  for (int attempt = 0; attempt < 50 && !start(port); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void FakeAdminServer::set_mode(Mode mode, const std::string& path) {
  {
    std::lock_guard lk(mu_);
    scripts_[path].mode = mode;
  }
  wake_waiters();
}

void FakeAdminServer::set_delay(std::chrono::milliseconds delay, const std::string& path) {
  std::lock_guard lk(mu_);
  scripts_[path].delay = delay;
}

void FakeAdminServer::set_reply(const std::string& path, int status, const std::string& body) {
  std::lock_guard lk(mu_);
  scripts_[path].reply = std::make_pair(status, body);
}

void FakeAdminServer::clear_scripts() {
  {
    std::lock_guard lk(mu_);
    scripts_.clear();
    hooks_.clear();
  }
  wake_waiters();
}

void FakeAdminServer::on_request(const std::string& path, std::function<void()> hook) {
  std::lock_guard lk(mu_);
  hooks_[path].push_back(std::move(hook));
}

void FakeAdminServer::add_account(const std::string& account, const std::string& password, const std::string& status,
                                  const std::string& email) {
  std::lock_guard lk(mu_);
  accounts_[account] = FakeAccount{account, sha256_hex(password), status, email};
}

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

void FakeAdminServer::install_routes(httplib::Server& server) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server.Get(".*", h);
  server.Post(".*", h);
}

void FakeAdminServer::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = json();

  if (path.rfind("/__fake/", 0) == 0) {
    bool allowed;
    {
      std::lock_guard lk(mu_);
      allowed = control_routes_;
    }
    if (!allowed) return send_json(res, 404, {{"error", "not found"}});
    try {
      if (path == "/__fake/accounts") {
        add_account(text(body, "account"), text(body, "password"),
                    text(body, "status").empty() ? "active" : text(body, "status"), text(body, "email"));
      } else if (path == "/__fake/status") {
        set_status(text(body, "account"), text(body, "status"));
      } else if (path == "/__fake/codes") {
        auto code = last_code(req.get_param_value("email"));
        if (!code) return send_json(res, 404, {{"error", "no code"}});
        return send_json(res, 200, {{"code", *code}});
      } else if (path == "/__fake/mode") {
        static const std::map<std::string, Mode> modes = {
            {"normal", Mode::Normal}, {"refusing", Mode::Refusing}, {"non_json", Mode::NonJson}, {"silent", Mode::Silent}};
        set_mode(modes.at(text(body, "mode")), text(body, "path"));
      } else if (path == "/__fake/reset_scripts") {
        clear_scripts();
      } else if (path == "/__fake/requests") {
        json list = json::array();
        for (const auto& r : requests(req.get_param_value("path")))
          list.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}, {"authorization", r.authorization}});
        return send_json(res, 200, list);
      } else if (path == "/__fake/accounts_info") {
        auto a = account(req.get_param_value("account"));
        if (!a) return send_json(res, 404, {{"error", "no account"}});
        return send_json(res, 200, {{"account", a->account}, {"status", a->status}, {"email", a->email}});
      } else {
        return send_json(res, 404, {{"error", "not found"}});
      }
      return send_json(res, 200, {{"ok", true}});
    } catch (const std::exception& e) {
      return send_json(res, 400, {{"error", e.what()}});
    }
  }

  RecordedRequest rec{req.method, path, {}, req.body, req.get_header_value("Authorization"), req.remote_port};
  for (const auto& [k, v] : req.params) rec.query[k] = v;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
  }

  auto script = script_for(path);
  if (script.delay && !wait_for(*script.delay)) {
    // Woken by a stop: answer nothing useful.
    return send_json(res, 503, {{"error", "stopping"}});
  }
  Mode mode = script.mode.value_or(Mode::Normal);
  if (mode == Mode::Silent) {
    // Hangs until the script changes or the fake stops.
    wait_for(std::chrono::minutes(5));
    return send_json(res, 503, {{"error", "stopping"}});
  }
  if (mode == Mode::Refusing) {
    send_json(res, 503, {{"success", false}, {"error", "管理端暂停服务"}});
  } else if (mode == Mode::NonJson) {
    res.status = 200;
    res.set_content("<html><body>maintenance</body></html>", "text/html");
  } else if (script.reply) {
    res.status = script.reply->first;
    res.set_content(script.reply->second, "application/json");
  } else {
    speak(path, body, req, res);
  }

  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    if (auto it = hooks_.find(path); it != hooks_.end()) hooks = it->second;
  }
  for (auto& hook : hooks) hook();
}

void FakeAdminServer::speak(const std::string& path, const json& body, const httplib::Request& req,
                            httplib::Response& res) {
  std::unique_lock lk(mu_);
  auto next = [this] { return ++counter_; };
  auto email_of_account = [this](const std::string& email) -> FakeAccount* {
    for (auto& [name, a] : accounts_)
      if (!email.empty() && a.email == email) return &a;
    return nullptr;
  };

  if (path == "/api/health" && req.method == "GET") return send_json(res, 200, {{"status", "ok"}});

  if (path == "/api/auth_user") {
    auto it = accounts_.find(text(body, "account"));
    auto password = text(body, "password");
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
    if (email.find('@') == std::string::npos) return send_json(res, 400, {{"success", false}, {"error", "邮箱格式不正确"}});
    if (email_of_account(email)) return send_json(res, 409, {{"success", false}, {"error", "该邮箱已注册"}});
    char code[8];
    std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>((next() * 7919 + 104729) % 1000000));
    codes_[email] = code;
    return send_json(res, 200, {{"success", true}, {"message", "验证码已发送"}});
  }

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
    if (account.empty() || accounts_.count(account)) return send_json(res, 409, {{"success", false}, {"error", "账号已存在"}});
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
