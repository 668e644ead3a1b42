#pragma once
// Our side of the administration server outside image generation: checking an
// account's password and holding the remote session that later calls present,
// reading the account status the server decides, answering whether the server
// can be reached (a positive answer is kept for a minute), the connectivity
// watcher, and the registration and reset messages. Every call tolerates a
// server that is down: callers fall back to the local account copy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/audit_log.hpp"
#include "storage/database.hpp"

namespace lumidrel::admin_client {

using nlohmann::json;

// The session token of the most recent sign-in; expires_at is kept as the
// server sent it and never interpreted here.
struct RemoteSession {
  std::string token;
  std::string expires_at;
};

// The form in which the server receives passwords besides the sign-in request:
// lowercase hexadecimal SHA-256 of the password's UTF-8 bytes.
std::string make_sync_hash(std::string_view password);

class AdminClient {
 public:
  // The address is read at each call: the signed configuration may change it
  // while the program runs, and an empty address switches the server off.
  AdminClient(const config::AdminAddress& address, config::Timings timings, storage::Database db,
              storage::AuditLog audit);
  ~AdminClient();
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  std::string admin_url() const { return address_.get(); }
  bool configured() const { return !admin_url().empty(); }

  // The server's verdict (its "success" says whether it accepted), or nothing
  // when the server is not configured, unreachable or answers garbage. Always
  // drops the previous remote session first.
  std::optional<json> auth_via_admin(const std::string& account, const std::string& password);
  std::map<std::string, std::string> remote_auth_headers() const;
  void clear_remote_session();
  RemoteSession remote_session() const;

  bool is_admin_reachable();

  // The account status as the server has it, or nothing.
  std::optional<std::string> sync_pull_from_admin(const std::string& account);
  // The same, stored in the local accounts table unless an answer to a later
  // read was stored first. Throws when the table cannot be written.
  std::optional<std::string> sync_status(const std::string& account);
  // sync_status, audited when an answer came; a failed write is only logged.
  std::optional<std::string> sync_status_before_use(const std::string& account);
  // Refreshes the stored status on a thread of its own; returns at once.
  void pull_status_from_admin(const std::string& account);

  // Starts the watcher that keeps the reachability answer fresh; a second
  // call does nothing.
  void watch_admin_connectivity();

  // The registration and password-reset messages: POST path with body over the
  // system's proxy settings. The answer whatever its status; throws
  // net::HttpError when none came (or when no address is configured).
  net::HttpResponse send_account_message(const std::string& path, const json& body);

 private:
  struct ReachableCache {
    bool reachable = false;
    std::chrono::steady_clock::time_point checked_at{};
  };

  net::HttpRequest direct_request(std::string method, const std::string& path) const;
  std::uint64_t next_status_read();
  bool store_status(const std::string& account, std::uint64_t read, const std::string& status);
  void set_remote_session(RemoteSession session);
  void refresh_status_in_background(const std::string& account);
  void watch_loop();

  const config::AdminAddress& address_;
  config::Timings timings_;
  storage::AccountsRepository accounts_;
  storage::AuditLog audit_;
  // Health probes and the other direct calls keep their connections open.
  net::HttpClient direct_;

  // Each record is replaced whole under its lock: a reader sees the old or the
  // new record, never half of each.
  mutable std::mutex session_mu_;
  RemoteSession session_;
  mutable std::mutex cache_mu_;
  ReachableCache cache_;

  // Status reads are numbered when sent; an answer is stored only if no
  // answer to a later read of the account was stored before it. A slow
  // refresh started at sign-in must not put back "active" after a newer read
  // stored "frozen".
  std::mutex status_mu_;
  std::uint64_t status_reads_ = 0;
  std::map<std::string, std::uint64_t> stored_reads_;

  // Background refreshes and the watcher are joined before the client goes.
  std::mutex threads_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // Set when the client goes: requests in flight give up instead of holding
  // the destructor for a slow server's full timeouts.
  std::atomic<bool> cancel_{false};
  std::thread watcher_;
};

}  // namespace lumidrel::admin_client
