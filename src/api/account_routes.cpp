#include "api/account_routes.hpp"

#include "api/diagnostic_routes.hpp"
#include "api/frame/frame.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "security/passwords.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/remember_store.hpp"

namespace lumidrel::api {

namespace {

constexpr const char* kBadCredentials = "账号或密码错误";
constexpr const char* kFrozen = "账号已被冻结，请联系管理员";
constexpr const char* kMaintenance = "服务器维护中，请稍后再试";
// Session field left by a sign-out, so automatic sign-in waits for the user.
constexpr const char* kSignedOut = "signed_out";

using core::text_member;

AppError invalid(const std::string& message) { return AppError(ErrorKind::InvalidValue, message); }

// Runs a step on the remembered-credentials file whose failure the page never
// hears of: it is printed with `what` (for example "[凭据] 保存失败: ") and
// the request goes on. False when it failed.
template <typename Step>
bool printed_on_failure(const char* what, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    core::console_line(std::string(what) + e.what());
    return false;
  }
}

std::string trimmed_field(const json& body, const char* key) {
  return std::string(core::trim(core::member_as_text(body, key)));
}

// The body when it is a JSON object; {} for anything else (these routes read
// their fields and judge them, so a missing body is just empty fields).
json lenient_object(RequestContext& ctx) {
  auto j = ctx.json_lenient();
  return j && j->is_object() ? *j : json::object();
}

bool accepted(const std::optional<json>& verdict) {
  return verdict && verdict->is_object() && parse_bool(*verdict, "success", false);
}

// The server's code for a refused sign-in, as text whatever its JSON type.
std::string refusal_code(const std::optional<json>& verdict) {
  if (!verdict || !verdict->is_object()) return {};
  auto it = verdict->find("code");
  if (it == verdict->end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// What a refused sign-in tells the page: the server's words when it gave any.
AppError sign_in_refused(const std::optional<json>& verdict) {
  auto error = verdict ? text_member(*verdict, "error") : std::string();
  return AppError(ErrorKind::Forbidden, error.empty() ? kBadCredentials : error, refusal_code(verdict));
}

// Whether a sign-in asks for the password remembered on this machine.
bool uses_remembered_password(const json& body) { return parse_bool(body, "use_remembered", false); }

// A sign-in that uses a remembered password must come from our own page, like
// every other use of remembered credentials: it needs the page nonce, checked
// before the limiter so a refused request spends none of its budget. A typed
// sign-in passes without one.
Guard nonce_for_remembered_sign_in(Guard nonce) {
  return [nonce = std::move(nonce)](RequestContext& ctx, const Next& next) {
    auto body = ctx.json_lenient();
    if (body && body->is_object() && uses_remembered_password(*body)) return nonce(ctx, next);
    next();
  };
}

struct Routes {
  explicit Routes(const AccountDeps& d) : deps(d) {}
  AccountDeps deps;
  storage::AccountsRepository local_accounts{deps.db};

  // ---- local accounts ----------------------------------------------------------

  std::optional<storage::UserRow> read_user(const std::string& account) const {
    return local_accounts.find_user(account);
  }

  static std::string session_detail(const std::string& id) { return "session=" + id.substr(0, 8) + "..."; }

  // The common last step of every way of signing in. Returns the session id.
  std::string sign_session_in(RequestContext& ctx, const std::string& account, bool new_id) const {
    auto id = ctx.session.id();
    if (new_id || id.empty()) id = core::random_hex(16);
    local_accounts.add_session({account, id});
    ctx.session.erase(kSignedOut);
    ctx.session.set("logged_in", true);
    ctx.session.set("user_account", account);
    ctx.session.set("_id", id);
    return id;
  }

  bool reachable() const { return deps.admin.configured() && deps.admin.is_admin_reachable(); }

  // ---- remembered credentials -------------------------------------------------

  static const json* remembered_entry(const json& data, const std::string& account) {
    if (account.empty()) return nullptr;
    for (const auto& e : data["accounts"])
      if (e["account"] == account) return &e;
    return nullptr;
  }

  // The account's remembered password in plain text; "" when none is
  // remembered or its token does not open with our key (printed: the user can
  // still type the password).
  std::string remembered_password(const std::string& account) const {
    std::string password;
    printed_on_failure("[凭据] 读取失败: ", [&] {
      if (auto credentials = storage::get_remembered_credentials(deps.remember_file, account))
        password = deps.fernet.decrypt(credentials->second);
    });
    return password;
  }

  void make_last_account(const std::string& account) const {
    printed_on_failure("[凭据] 保存失败: ", [&] {
      auto data = storage::load_remembered(deps.remember_file);
      if (data["last_account"] == account) return;
      data["last_account"] = account;
      storage::save_remembered(deps.remember_file, data);
    });
  }

  // Drops the automatic sign-in after it failed; a failure to save is printed,
  // the refusal itself still reaches the page.
  void clear_auto_login(json& data) const {
    data.erase("auto_login_account");
    printed_on_failure("[凭据] 保存失败: ", [&] { storage::save_remembered(deps.remember_file, data); });
  }

  // ---- POST /api/login ---------------------------------------------------------

  void login(RequestContext& ctx) const {
    auto body = ctx.json_object();
    auto account = trimmed_field(body, "account");
    try {
      login_steps(ctx, body, account);
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      auto id = write_route_diagnostic(ctx, deps.base_dir, "login_unhandled_exception", &e, account);
      core::console_line(std::string("[登录] 未捕获异常: ") + e.what() + " (" + id + ")");
      throw AppError(ErrorKind::Internal, "登录服务暂时不可用，请稍后重试", {}, {{"diag_id", id}});
    }
  }

  void login_steps(RequestContext& ctx, const json& body, const std::string& account) const {
    auto password = core::member_as_text(body, "password");
    // The page never holds a remembered password: it names the account and
    // asks for the one kept here, and the sign-in then goes exactly as if it
    // had been typed. An account with nothing usable remembered is asked for
    // its password like an empty form.
    const bool remembered = password.empty() && uses_remembered_password(body);
    if (remembered && !account.empty()) password = remembered_password(account);
    if (account.empty() || password.empty()) throw invalid("请输入账号和密码");

    auto verdict = deps.admin.auth_via_admin(account, password);
    auto row = read_user(account);
    if (!row) {
      // Only the server can vouch for an account this machine has never seen.
      verdict = deps.admin.auth_via_admin(account, password);
      if (!accepted(verdict)) throw sign_in_refused(verdict);
      auto status = deps.admin.sync_pull_from_admin(account);
      storage::UserRow fresh{account, security::hash_password(password),
                             status && !status->empty() ? *status : "active"};
      local_accounts.add_user(fresh);
      row = read_user(account);
      if (!row) row = fresh;
    } else if (!security::verify_password(row->password_hash, password)) {
      // The password may have been changed on the server (for example by a
      // reset); its word replaces the local copy.
      verdict = deps.admin.auth_via_admin(account, password);
      if (!accepted(verdict)) throw sign_in_refused(verdict);
      local_accounts.set_password_hash(account, security::hash_password(password));
    }

    // The stored status is read back: an answer to a later read (a refresh
    // of a session still open elsewhere) may have been stored first.
    if (deps.admin.configured() && deps.admin.sync_status(account)) {
      if (auto stored = local_accounts.account_status(account)) row->status = *stored;
    }
    if (row->status == "frozen") throw AppError(ErrorKind::Forbidden, kFrozen);

    auto id = sign_session_in(ctx, account, false);
    deps.audit.audit_log("LOGIN", account, session_detail(id));
    deps.admin.pull_status_from_admin(account);
    // A typed sign-in makes its account the one offered first when the page
    // saves the password again; a remembered one cannot send it, so it is
    // done here.
    if (remembered) make_last_account(account);

    bool remote = accepted(verdict);
    std::string reason;
    if (!remote) {
      if (!verdict)
        reason = "ADMIN_UNREACHABLE";
      else if (refusal_code(verdict) == "BAD_CREDENTIALS")
        reason = "SERVER_PASSWORD_MISMATCH";
      else
        reason = "ADMIN_REJECTED";
    }
    reply_json(ctx.res, 200, {{"success", true}, {"remote_authenticated", remote}, {"remote_reason", reason}});
  }

  // ---- registration --------------------------------------------------------------

  void send_register_code(RequestContext& ctx) const {
    auto email = trimmed_field(lenient_object(ctx), "email");
    if (!reachable()) throw AppError(ErrorKind::Unavailable, kMaintenance);
    const char* failed = "验证码发送失败，请稍后重试";
    auto res = ask_admin("/api/auth/send_register_code", {{"email", email}}, failed);
    auto reply = res.json_body();
    if (!reply) throw AppError(ErrorKind::UpstreamFailure, failed);
    reply_passed_on(ctx.res, res.status, *reply, 502);
  }

  void register_account(RequestContext& ctx) const {
    auto body = ctx.json_object();
    auto account = trimmed_field(body, "account");
    auto password = core::member_as_text(body, "password");
    auto confirm = core::member_as_text(body, "confirm_password");
    auto email = trimmed_field(body, "email");
    auto code = trimmed_field(body, "code");
    if (account.empty() || password.empty()) throw invalid("请输入账号和密码");
    if (core::utf8_length(account) < 3) throw invalid("账号至少3个字符");
    if (core::utf8_length(password) < 6) throw invalid("密码至少6个字符");
    if (password != confirm) throw invalid("两次密码不一致");
    if (email.empty() || code.empty()) throw invalid("请输入邮箱和验证码");
    if (!reachable()) throw invalid(kMaintenance);

    // A refusal passes on the server's status and words; no answer, or one
    // that is no JSON object, is an upstream failure.
    const AppError unreadable(ErrorKind::UpstreamFailure, kMaintenance);
    auto checked = ask_admin("/api/auth/verify_register_code", {{"email", email}, {"code", code}}, kMaintenance);
    auto checked_body = checked.json_body();
    if (checked.status != 200) {
      auto error = checked_body ? text_member(*checked_body, "error") : "";
      return reply_passed_on(ctx.res, checked.status,
                             error_body(error.empty() ? "验证码错误或已过期，请重新获取" : error), 502, 400);
    }
    if (!checked_body || !checked_body->is_object()) throw unreadable;
    auto token = text_member(*checked_body, "token");

    auto verified = ask_admin("/api/auth/verify_register_token", {{"email", email}, {"token", token}}, kMaintenance);
    auto verified_body = verified.json_body();
    if (verified.status != 200) {
      auto error = verified_body ? text_member(*verified_body, "error") : "";
      return reply_passed_on(ctx.res, verified.status, error_body(error.empty() ? "验证失败，请重新获取验证码" : error),
                             502, 400);
    }
    if (!verified_body || !verified_body->is_object()) throw unreadable;
    std::string registration_token = text_member(*verified_body, "registration_token");
    if (registration_token.empty()) throw AppError(ErrorKind::UpstreamFailure, "邮箱验证凭证无效，请重新获取验证码");

    // The unique account column decides between two registrations at once.
    if (!local_accounts.add_user({account, security::hash_password(password), "active"}))
      throw AppError(ErrorKind::Conflict, "该账号已被注册");

    bool synced = true;
    if (reachable()) {
      try {
        auto res = deps.admin.send_account_message("/api/sync_user",
                                                   {{"account", account},
                                                    {"password_hash", admin_client::make_sync_hash(password)},
                                                    {"verified_email", email},
                                                    {"registration_token", registration_token}});
        synced = res.status == 200;
      } catch (const net::HttpError&) {
        synced = false;
      }
    }
    if (!synced) {
      local_accounts.remove_user(account);
      deps.audit.audit_log("REGISTER_ROLLBACK", account, "服务器拒绝未验证注册，已回滚");
      throw invalid("注册未完成，请稍后重试");
    }

    sign_session_in(ctx, account, false);
    // Gives the new account a remote session; its verdict is not needed.
    deps.admin.auth_via_admin(account, password);
    deps.audit.audit_log("REGISTER", account, "新用户注册");
    reply_json(ctx.res, 200, {{"success", true}, {"account", account}});
  }

  // ---- password reset ------------------------------------------------------------

  // One message to the administration server; no answer at all is an
  // upstream failure with the caller's words.
  net::HttpResponse ask_admin(const std::string& path, const json& message, const char* no_answer) const {
    try {
      return deps.admin.send_account_message(path, message);
    } catch (const net::HttpError&) {
      throw AppError(ErrorKind::UpstreamFailure, no_answer);
    }
  }

  // Passes the server's answer through; a body that is not JSON becomes
  // fallback with the server's status, no answer at all a 502.
  void relay(RequestContext& ctx, const std::string& path, const json& message, const char* fallback) const {
    auto res = ask_admin(path, message, fallback);
    auto reply = res.json_body();
    reply_passed_on(ctx.res, res.status, reply ? *reply : error_body(fallback), 502);
  }

  void send_password_reset_code(RequestContext& ctx) const {
    auto email = trimmed_field(lenient_object(ctx), "email");
    if (!core::is_valid_email(email)) throw invalid("请输入正确的邮箱地址");
    if (!reachable()) throw AppError(ErrorKind::Unavailable, kMaintenance);
    relay(ctx, "/api/auth/send_reset_code", {{"email", email}}, "验证码发送失败，请稍后重试");
  }

  void reset_password(RequestContext& ctx) const {
    auto body = lenient_object(ctx);
    auto email = trimmed_field(body, "email");
    auto code = trimmed_field(body, "code");
    auto password = core::member_as_text(body, "new_password");
    auto confirm = core::member_as_text(body, "confirm_password");
    if (!core::is_valid_email(email)) throw invalid("请输入正确的邮箱地址");
    if (code.empty()) throw invalid("请输入邮箱验证码");
    if (core::utf8_length(password) < 6) throw invalid("密码至少6个字符");
    if (password != confirm) throw invalid("两次密码不一致");
    if (!reachable()) throw AppError(ErrorKind::Unavailable, kMaintenance);
    // The local hash stays: the next sign-in with the new password finds a
    // mismatch, the server accepts, and the sign-in replaces it.
    relay(ctx, "/api/auth/reset_password",
          {{"email", email}, {"code", code}, {"password_hash", admin_client::make_sync_hash(password)}},
          "密码重置失败，请稍后重试");
  }

  // ---- remembered accounts ------------------------------------------------------

  struct SavedAccounts {
    std::string last;       // the last account, when its password is remembered
    std::string automatic;  // the account chosen for automatic sign-in
  };

  // The last account when its remembered password still opens with our key,
  // with the automatic sign-in choice; nothing when there is none or the file
  // cannot be read (printed).
  SavedAccounts saved_accounts() const {
    SavedAccounts saved;
    printed_on_failure("[凭据] 读取失败: ", [&] {
      auto data = storage::load_remembered(deps.remember_file);
      auto last = text_member(data, "last_account");
      const auto* entry = remembered_entry(data, last);
      if (!entry) return;
      (void)deps.fernet.decrypt((*entry)["password"].get<std::string>());
      saved = {last, text_member(data, "auto_login_account")};
    });
    return saved;
  }

  // Remembered passwords never leave this process: the page learns only that
  // one is saved, and signs such an account in with "/api/login" and
  // `use_remembered` (or, while signed in, "/api/switch_account").
  void load_credentials(RequestContext& ctx) const {
    auto saved = saved_accounts();
    if (saved.last.empty()) return reply_json(ctx.res, 200, {{"success", false}});
    reply_json(ctx.res, 200,
               {{"success", true}, {"account", saved.last}, {"password", ""}, {"has_saved_password", true}});
  }

  void save_credentials(RequestContext& ctx) const {
    auto body = ctx.json_object();
    auto account = trimmed_field(body, "account");
    auto password = core::member_as_text(body, "password");
    bool save = parse_bool(body, "save", false);
    if (save && !account.empty() && !password.empty()) {
      try {
        storage::upsert_remembered_account(deps.remember_file, account, deps.fernet.encrypt(password));
      } catch (const std::exception& e) {
        core::console_line(std::string("[凭据] 保存失败: ") + e.what());
        throw AppError(ErrorKind::Internal, e.what(), {}, {{"success", false}});
      }
    } else if (!account.empty() && !save) {
      printed_on_failure("[凭据] 移除失败: ", [&] { storage::remove_remembered_account(deps.remember_file, account); });
    }
    reply_json(ctx.res, 200, {{"success", true}});
  }

  void auto_login_preference(RequestContext& ctx) const {
    auto body = ctx.json_object();
    bool enable = parse_bool(body, "enable", false);
    auto account = trimmed_field(body, "account");
    auto password = core::member_as_text(body, "password");
    auto data = storage::load_remembered(deps.remember_file);
    // The page never holds a remembered password, so an account whose password
    // is remembered here may be chosen without one.
    if (enable && !account.empty() && (!password.empty() || remembered_entry(data, account)))
      data["auto_login_account"] = account;
    else
      data.erase("auto_login_account");
    storage::save_remembered(deps.remember_file, data);
    reply_json(ctx.res, 200, {{"success", true}});
  }

  void auto_login_status(RequestContext& ctx) const {
    auto data = storage::load_remembered(deps.remember_file);
    auto account = text_member(data, "auto_login_account");
    if (remembered_entry(data, account))
      return reply_json(ctx.res, 200, {{"has_auto_login", true}, {"account", account}});
    reply_json(ctx.res, 200, {{"has_auto_login", false}, {"account", ""}});
  }

  // Signs the remembered automatic account in and answers its reply body; a
  // refusal is an AppError.
  json automatic_sign_in(RequestContext& ctx) const {
    auto data = storage::load_remembered(deps.remember_file);
    auto account = text_member(data, "auto_login_account");
    if (account.empty()) throw invalid("未设置自动登录");
    const auto* entry = remembered_entry(data, account);
    if (!entry) {
      clear_auto_login(data);
      throw AppError(ErrorKind::Forbidden, "自动登录凭据已失效");
    }
    std::string password;
    try {
      password = deps.fernet.decrypt((*entry)["password"].get<std::string>());
    } catch (const std::exception&) {
      clear_auto_login(data);
      throw AppError(ErrorKind::Forbidden, "自动登录凭据解密失败");
    }
    // Renews the remote session; the sign-in itself rests on the local copy.
    deps.admin.auth_via_admin(account, password);
    auto row = read_user(account);
    if (!row || !security::verify_password(row->password_hash, password)) {
      clear_auto_login(data);
      throw AppError(ErrorKind::Forbidden, "账号或密码已失效，请重新登录");
    }
    if (row->status == "frozen") throw AppError(ErrorKind::Forbidden, kFrozen);
    auto id = sign_session_in(ctx, account, false);
    deps.audit.audit_log("AUTO_LOGIN", account, session_detail(id));
    deps.admin.pull_status_from_admin(account);
    return {{"success", true}, {"account", account}};
  }

  void auto_login(RequestContext& ctx) const { reply_json(ctx.res, 200, automatic_sign_in(ctx)); }

  void auto_login_start(RequestContext& ctx) const {
    auto saved = saved_accounts();
    auto add_saved = [&](json& body) {
      body["saved_account"] = saved.last;
      body["saved_password"] = "";
      body["has_saved_password"] = !saved.last.empty();
    };
    // After the user signed out, this browser session stays signed out
    // until they sign in again: a reload must not undo the sign-out.
    const bool signed_out = ctx.session.get(kSignedOut) == json(true);
    if (saved.automatic.empty() || saved.automatic != saved.last || signed_out) {
      json body = {{"success", false}, {"has_auto_login", false}};
      add_saved(body);
      return reply_json(ctx.res, 200, body);
    }
    json body;
    try {
      body = automatic_sign_in(ctx);
    } catch (const AppError& e) {
      // The refusal keeps its status and words, with what the page needs to
      // offer the saved account instead.
      json extra = {{"success", false}, {"has_auto_login", true}};
      add_saved(extra);
      throw AppError(e.kind(), e.what(), e.code(), extra);
    }
    body["has_auto_login"] = true;
    add_saved(body);
    reply_json(ctx.res, 200, body);
  }

  // Ends the session; the page shows the sign-in form again.
  void logout(RequestContext& ctx) const {
    const auto account = ctx.session.user_account();
    ctx.session.clear();
    ctx.session.set(kSignedOut, true);
    if (!account.empty()) deps.audit.audit_log("LOGOUT", account, "退出登录");
    reply_json(ctx.res, 200, {{"success", true}});
  }

  void accounts(RequestContext& ctx) const {
    json names = json::array();
    json last;
    bool read = printed_on_failure("[账号列表] 读取失败: ", [&] {
      auto data = storage::load_remembered(deps.remember_file);
      for (const auto& e : data["accounts"]) names.push_back(e["account"]);
      last = data["last_account"];
    });
    if (!read) return reply_json(ctx.res, 200, {{"success", false}, {"accounts", json::array()}});
    reply_json(ctx.res, 200, {{"success", true}, {"accounts", names}, {"last_account", last}});
  }

  void switch_account(RequestContext& ctx) const {
    auto body = ctx.json_object();
    auto account = trimmed_field(body, "account");
    if (account.empty()) throw invalid("请指定要切换的账号");
    auto credentials = storage::get_remembered_credentials(deps.remember_file, account);
    if (!credentials) throw AppError(ErrorKind::NotFound, "未找到该账号的记住凭据");
    // A token this key cannot open is a damaged file: an internal error with
    // a diagnostic id, not a refusal the user could fix by retyping.
    auto password = deps.fernet.decrypt(credentials->second);

    auto verdict = deps.admin.auth_via_admin(account, password);
    auto row = read_user(account);
    if (!row || !security::verify_password(row->password_hash, password))
      throw AppError(ErrorKind::Forbidden, "账号凭据已失效，请重新登录");
    if (deps.admin.configured() && accepted(verdict)) {
      if (deps.admin.sync_pull_from_admin(account) == std::optional<std::string>("frozen"))
        throw AppError(ErrorKind::Forbidden, kFrozen);
    }
    if (row->status == "frozen") throw AppError(ErrorKind::Forbidden, kFrozen);

    auto id = sign_session_in(ctx, account, true);
    auto data = storage::load_remembered(deps.remember_file);
    data["last_account"] = account;
    storage::save_remembered(deps.remember_file, data);
    deps.audit.audit_log("SWITCH_ACCOUNT", account, session_detail(id));
    reply_json(ctx.res, 200, {{"success", true}, {"account", account}});
  }
};

}  // namespace

void register_account_routes(ApiApp& app, const AccountDeps& deps) {
  auto routes = std::make_shared<Routes>(deps);
  auto bind = [routes](void (Routes::*fn)(RequestContext&) const) -> Handler {
    return [routes, fn](RequestContext& ctx) { ((*routes).*fn)(ctx); };
  };
  auto nonce = app.require_app_nonce();

  app.add_routes({
      {{"POST"}, "/api/login", {nonce_for_remembered_sign_in(nonce), app.rate_limit("login")}, bind(&Routes::login)},
      {{"POST"},
       "/api/send_password_reset_code",
       {app.rate_limit("send_password_reset_code")},
       bind(&Routes::send_password_reset_code)},
      {{"POST"}, "/api/reset_password", {app.rate_limit("reset_password")}, bind(&Routes::reset_password)},
      {{"POST"}, "/api/send_register_code", {app.rate_limit("register")}, bind(&Routes::send_register_code)},
      {{"POST"}, "/api/register", {app.rate_limit("register")}, bind(&Routes::register_account)},
      {{"GET"}, "/api/load_credentials", {nonce}, bind(&Routes::load_credentials)},
      {{"POST"}, "/api/save_credentials", {nonce}, bind(&Routes::save_credentials)},
      {{"POST"}, "/api/auto_login_preference", {nonce}, bind(&Routes::auto_login_preference)},
      {{"GET"}, "/api/auto_login_status", {nonce}, bind(&Routes::auto_login_status)},
      {{"POST"}, "/api/auto_login_start", {nonce, app.rate_limit("login")}, bind(&Routes::auto_login_start)},
      {{"POST"}, "/api/auto_login", {nonce, app.rate_limit("login")}, bind(&Routes::auto_login)},
      {{"GET"}, "/api/accounts", {nonce}, bind(&Routes::accounts)},
      {{"POST"}, "/api/switch_account", {nonce}, bind(&Routes::switch_account)},
      {{"POST"}, "/api/logout", {}, bind(&Routes::logout)},
  });
}

}  // namespace lumidrel::api
