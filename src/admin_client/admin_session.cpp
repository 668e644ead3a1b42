/*
 * Talks to the administration server for sign-in, reachability, account status and the account
 * messages. Direct calls are built by direct_request, which skips the proxy and hands over cancel_
 * so the destructor can cut them short; send_account_message builds its own proxied request.
 * Status reads are numbered by next_status_read before the request is sent, and store_status
 * writes an answer only when no higher number was already stored for that account. Background
 * refreshes run on Worker threads and the watcher on watcher_; both are started under threads_mu_
 * and joined in the destructor after stopping_ is set.
 */
#include "admin_client/admin_session.hpp"

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"

namespace lumidrel::admin_client {

namespace config = lumidrel::config;
namespace core = lumidrel::core;
namespace storage = lumidrel::storage;
using Clock = std::chrono::steady_clock;
using core::text_member;

// auth_via_admin sends this hash alongside the plain password.
std::string make_sync_hash(std::string_view password) { return core::to_hex(core::sha256(password)); }

using core::text_member;

AdminClient::AdminClient(const config::AdminAddress& address, config::Timings timings, storage::Database db,
                         storage::AuditLog audit)
    : address_(address), timings_(timings), accounts_(std::move(db)), audit_(std::move(audit)) {}

AdminClient::~AdminClient() {
  // The order matters: cancel_ makes requests in flight give up, stopping_ under the lock blocks
  // new workers and wakes the watcher, and the worker list is then swapped out and joined without
  // holding threads_mu_.
  cancel_ = true;
  {
    std::lock_guard lk(threads_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lk(threads_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

net::HttpRequest AdminClient::direct_request(std::string method, const std::string& path) const {
  net::HttpRequest rq;
  rq.method = std::move(method);
  rq.url = admin_url() + path;
  rq.connect_timeout = timings_.admin_connect_timeout;
  rq.read_timeout = timings_.admin_read_timeout;
  // The total timeout is the sum of the connect and read timeouts.
  rq.total_timeout = timings_.admin_connect_timeout + timings_.admin_read_timeout;
  // Sign-in, health and status go straight to the server: a proxy set up for
  // browsing must not be able to see or answer them.
  rq.use_proxy = false;
  rq.cancel = &cancel_;
  return rq;
}

// ---- remote session ------------------------------------------------------------

void AdminClient::set_remote_session(RemoteSession session) {
  std::lock_guard lk(session_mu_);
  session_ = std::move(session);
}

void AdminClient::clear_remote_session() { set_remote_session({}); }

RemoteSession AdminClient::remote_session() const {
  std::lock_guard lk(session_mu_);
  return session_;
}

std::map<std::string, std::string> AdminClient::remote_auth_headers() const {
  auto token = remote_session().token;
  // With no session token there is no Authorization header, so the request goes out
  // unauthenticated.
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + token}};
}

std::optional<json> AdminClient::auth_via_admin(const std::string& account, const std::string& password) {
  // Whatever follows, the previous account's session is not used again.
  clear_remote_session();
  if (!configured()) return std::nullopt;
  auto rq = direct_request("POST", "/api/auth_user");
  rq.json({{"account", account}, {"password_hash", make_sync_hash(password)}, {"password", password}});
  try {
    auto res = direct_.perform(rq);
    auto body = res.json_body();
    // A 200 whose body is not an object throws into the catch, so the caller gets nothing instead
    // of a verdict. Otherwise the session token and expiry from the body are stored.
    if (res.status == 200) {
      if (!body || !body->is_object()) throw std::runtime_error("reply is not a JSON object");
      set_remote_session({text_member(*body, "session_token"), text_member(*body, "expires_at")});
      return *body;
    }
    // Any other status becomes a failed verdict. A 403 with {"error":"frozen","code":7} gives
    // {"success":false,"status_code":403,"error":"frozen","code":7}; a null code is left out.
    json verdict = {
        {"success", false}, {"status_code", res.status}, {"error", body ? text_member(*body, "error") : ""}};
    if (body && body->is_object() && body->contains("code") && !(*body)["code"].is_null())
      verdict["code"] = (*body)["code"];
    return verdict;
  } catch (const std::exception& e) {
    core::console_line("[认证] admin auth failed(" + account + "): " + e.what());
    return std::nullopt;
  }
}

// ---- reachability -------------------------------------------------------------

bool AdminClient::is_admin_reachable() {
  if (!configured()) return false;
  {
    std::lock_guard lk(cache_mu_);
    // Only a positive answer younger than admin_reachable_cache is served from the cache. The lock
    // is released during the probe, so concurrent callers may each probe.
    if (cache_.reachable && Clock::now() - cache_.checked_at < timings_.admin_reachable_cache) return true;
  }
  bool reachable = false;
  try {
    // Reachable means /api/health answered 200; any exception counts as unreachable.
    reachable = direct_.perform(direct_request("GET", "/api/health")).status == 200;
  } catch (const std::exception&) {
    reachable = false;
  }
  std::lock_guard lk(cache_mu_);
  // A negative answer is never kept: every call while the server is down
  // probes again.
  cache_ = reachable ? ReachableCache{true, Clock::now()} : ReachableCache{};
  return reachable;
}

// ---- account status ----------------------------------------------------------------

std::optional<std::string> AdminClient::sync_pull_from_admin(const std::string& account) {
  if (!configured() || account.empty()) return std::nullopt;
  // Uses the status timeouts and the remote session's bearer token, when there is one.
  auto rq = direct_request("GET", "/api/config?account=" + net::url_encode(account));
  rq.connect_timeout = timings_.status_connect_timeout;
  rq.read_timeout = timings_.status_read_timeout;
  rq.total_timeout = timings_.status_connect_timeout + timings_.status_read_timeout;
  for (auto& [k, v] : remote_auth_headers()) rq.header(k, v);
  try {
    auto res = direct_.perform(rq);
    // A non-200 reply gives nothing without a log line. A string account_status is returned as it
    // is; any other value is returned as its dump, so {"state":1} becomes that text.
    if (res.status != 200) return std::nullopt;
    auto body = res.json_body();
    if (!body || !body->is_object()) throw std::runtime_error("reply is not a JSON object");
    auto it = body->find("account_status");
    if (it == body->end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
  } catch (const std::exception& e) {
    core::console_line("[同步] 拉取管理端数据失败(" + account + "): " + e.what());
    return std::nullopt;
  }
}

// Numbers start at 1 and rise across all accounts, under status_mu_.
std::uint64_t AdminClient::next_status_read() {
  std::lock_guard lk(status_mu_);
  return ++status_reads_;
}

bool AdminClient::store_status(const std::string& account, std::uint64_t read, const std::string& status) {
  std::lock_guard lk(status_mu_);
  // A new account's entry starts at 0, so its first answer is always stored. If set_status throws,
  // the old number stays and the exception reaches the caller.
  auto& stored = stored_reads_[account];
  // If read 5 stored "frozen" and the slower read 3 then answers "active", 5 > 3, so the answer is
  // dropped and false is returned.
  if (stored > read) return false;
  accounts_.set_status(account, status);
  stored = read;
  return true;
}

std::optional<std::string> AdminClient::sync_status(const std::string& account) {
  // The number is taken before the request, so reads are ordered by when they were sent, not by
  // when their answers arrive. An empty status is returned but not stored.
  const auto read = next_status_read();
  auto status = sync_pull_from_admin(account);
  if (status && !status->empty()) store_status(account, read, *status);
  return status;
}

std::optional<std::string> AdminClient::sync_status_before_use(const std::string& account) {
  if (!configured() || account.empty()) return std::nullopt;
  const auto read = next_status_read();
  auto status = sync_pull_from_admin(account);
  if (status && !status->empty()) {
    try {
      // The audit line below is written for every non-empty answer, whether store_status stored
      // it, refused it or threw.
      store_status(account, read, *status);
    } catch (const std::exception& e) {
      core::console_line("[同步] 保存账号状态失败(" + account + "): " + e.what());
    }
    audit_.audit_log("SYNC_BEFORE_USE", account, "状态=" + *status + " 已同步");
  }
  return status;
}

// A single shorter timeout covers connect, read and total. The status is written only when the
// account exists locally and differs from the server's value. A refused store ends without an
// audit line, and any exception is logged here because nothing on this thread could catch it.
void AdminClient::refresh_status_in_background(const std::string& account) {
  const auto read = next_status_read();
  auto rq = direct_request("GET", "/api/config?account=" + net::url_encode(account));
  rq.connect_timeout = timings_.status_refresh_timeout;
  rq.read_timeout = timings_.status_refresh_timeout;
  rq.total_timeout = timings_.status_refresh_timeout;
  for (auto& [k, v] : remote_auth_headers()) rq.header(k, v);
  try {
    auto res = direct_.perform(rq);
    if (res.status != 200) return;
    auto body = res.json_body();
    if (!body || !body->is_object()) throw std::runtime_error("reply is not a JSON object");
    auto status = text_member(*body, "account_status");
    if (status.empty()) return;
    auto current = accounts_.account_status(account);
    if (!current || *current == status) return;
    if (!store_status(account, read, status)) return;
    audit_.audit_log("SYNC_STATUS", account, "管理端状态=" + status + " → 已同步");
  } catch (const std::exception& e) {
    core::console_line("[同步] 后台刷新账号状态失败(" + account + "): " + e.what());
  }
}

void AdminClient::pull_status_from_admin(const std::string& account) {
  if (!configured() || account.empty()) return;
  std::lock_guard lk(threads_mu_);
  if (stopping_) return;
  // Finished refreshes are joined here so the list follows the work in flight.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  // The flag is shared by the thread and its Worker entry, and the lambda holds its own copy of
  // account.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([this, account, done] {
                        refresh_status_in_background(account);
                        done->store(true);
                      }),
                      done});
}

// ---- connectivity watcher --------------------------------------------------------

void AdminClient::watch_loop() {
  std::unique_lock lk(threads_mu_);
  while (true) {
    // Waits one connectivity_watch_period or until stopping_ is set. The lock is dropped during
    // each probe so the destructor and pull_status_from_admin are not held up.
    if (stop_cv_.wait_for(lk, timings_.connectivity_watch_period, [this] { return stopping_; })) return;
    lk.unlock();
    try {
      is_admin_reachable();
    } catch (const std::exception& e) {
      core::console_line(std::string("[管理端监控] 检查失败: ") + e.what());
    }
    lk.lock();
  }
}

void AdminClient::watch_admin_connectivity() {
  std::lock_guard lk(threads_mu_);
  // A second call, or a call after the destructor has begun, does nothing.
  if (watcher_.joinable() || stopping_) return;
  watcher_ = std::thread([this] { watch_loop(); });
}

// ---- registration and reset ----------------------------------------------------------

net::HttpResponse AdminClient::send_account_message(const std::string& path, const json& body) {
  // Unlike direct_request, this uses the proxy, the register timeouts, no cancel flag and no
  // session header, and it is sent by net::http_request rather than through direct_.
  auto url = admin_url();
  if (url.empty()) throw net::HttpError("no administration server configured", false);
  net::HttpRequest rq;
  rq.method = "POST";
  rq.url = url + path;
  rq.connect_timeout = timings_.register_connect_timeout;
  rq.read_timeout = timings_.register_read_timeout;
  rq.total_timeout = timings_.register_connect_timeout + timings_.register_read_timeout;
  rq.use_proxy = true;
  rq.json(body);
  return net::http_request(rq);
}

}  // namespace lumidrel::admin_client
