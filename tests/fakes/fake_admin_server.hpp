#pragma once
// A stand-in for the administration server on 127.0.0.1: accounts with
// passwords, statuses and e-mail addresses, e-mail codes that tests read
// instead of a mailbox, registration tokens, health and account status, in
// exactly the messages the client exchanges with the real one. Scriptable to
// be down, slow, refusing or answering non-JSON, and it records every request.
// Runs in-process for gtest and as the standalone fake_admin_server program,
// whose "/__fake/..." control routes let other processes script it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lumidrel::fakes {

using nlohmann::json;

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::string body;
  std::string authorization;
  int remote_port = 0;

  json json_body() const;
};

// How the fake answers. Normal speaks the protocol; Refusing answers 503 with
// a JSON error; NonJson answers 200 with an HTML page; Silent never answers
// (the request hangs until the fake stops or the mode changes).
enum class Mode { Normal, Refusing, NonJson, Silent };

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
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // ---- scripting ------------------------------------------------------------
  void set_mode(Mode mode, const std::string& path = {});  // empty path: every path
  void set_delay(std::chrono::milliseconds delay, const std::string& path = {});
  // Answers path with this status and body (text sent as it is) from now on.
  void set_reply(const std::string& path, int status, const std::string& body);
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
    std::optional<std::pair<int, std::string>> reply;
  };
  void install_routes(httplib::Server& server);
  void handle(const httplib::Request& req, httplib::Response& res);
  void speak(const std::string& path, const json& body, const httplib::Request& req, httplib::Response& res);
  Script script_for(const std::string& path) const;
  void run_listener();

  mutable std::mutex mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool control_routes_ = false;
  std::map<std::string, Script> scripts_;  // "" applies to every path
  std::map<std::string, std::vector<std::function<void()>>> hooks_;
  std::map<std::string, FakeAccount> accounts_;
  std::map<std::string, std::string> codes_;               // email -> last code
  std::map<std::string, std::string> verify_tokens_;       // token -> email
  std::map<std::string, std::string> registration_tokens_;  // registration token -> email (unused)
  std::vector<std::string> tokens_;
  std::map<std::string, std::string> token_accounts_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t counter_ = 0;
};

// The client's sync hash, computed independently of the program's code.
std::string sha256_hex(const std::string& text);

}  // namespace lumidrel::fakes
