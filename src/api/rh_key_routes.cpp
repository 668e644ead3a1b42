#include "api/rh_key_routes.hpp"

#include "api/frame/frame.hpp"
#include "cloud/runninghub_extract.hpp"
#include "core/json_util.hpp"

namespace lumidrel::api {

namespace {

constexpr const char* kNoKey = "RunningHub API Key 未配置";

// The body as an object; a missing body or anything that is not a JSON
// object reads as {} (every member of these routes is optional or judged).
json key_route_body(RequestContext& ctx) {
  auto j = ctx.json_lenient();
  return j && j->is_object() ? *j : json::object();
}

// A member as text whatever JSON type the page sent; nullopt when it is
// absent or null, so "not given" and "given empty" stay apart.
std::optional<std::string> member_if_present(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string member_or_empty(const json& body, const char* key) { return member_if_present(body, key).value_or(""); }

class RhKeyRoutes {
 public:
  explicit RhKeyRoutes(RhKeyDeps deps) : deps_(std::move(deps)) {}

  void get_key(RequestContext& ctx) { reply_json(ctx.res, 200, {{"has_key", vault().has_user_rh_key(account(ctx))}}); }

  void set_key(RequestContext& ctx) {
    const auto who = account(ctx);
    // Validated first so a refusal answers 400 with the vault's words.
    const auto key = cloud::validate_user_rh_api_key(member_or_empty(key_route_body(ctx), "api_key"));
    vault().set_user_rh_key(who, key);
    reply_json(ctx.res, 200, {{"success", true}, {"has_key", true}});
  }

  void delete_all(RequestContext& ctx) {
    vault().set_user_rh_key(account(ctx), "");
    reply_json(ctx.res, 200, {{"success", true}, {"has_key", false}});
  }

  void list(RequestContext& ctx) { reply_keys(ctx, account(ctx)); }

  void add(RequestContext& ctx) {
    const auto who = account(ctx);
    const auto body = key_route_body(ctx);
    refusing_with_success_false([&] {
      auto view = vault().add_user_rh_key(who, member_or_empty(body, "api_key"), member_or_empty(body, "name"));
      auto keys = vault().list_user_rh_keys(who);
      reply_json(ctx.res, 200,
                 {{"success", true}, {"has_key", !keys.empty()}, {"key", std::move(view)}, {"keys", std::move(keys)}});
    });
  }

  void update(RequestContext& ctx) {
    const auto who = account(ctx);
    const auto body = key_route_body(ctx);
    refusing_with_success_false([&] {
      vault().update_user_rh_key(who, ctx.param("key_id"), member_if_present(body, "name"),
                                 member_if_present(body, "api_key"));
      reply_keys(ctx, who);
    });
  }

  void remove(RequestContext& ctx) {
    const auto who = account(ctx);
    refusing_with_success_false([&] {
      vault().delete_user_rh_key(who, ctx.param("key_id"));
      reply_keys(ctx, who);
    });
  }

  void select(RequestContext& ctx) {
    const auto who = account(ctx);
    refusing_with_success_false([&] {
      vault().select_user_rh_key(who, ctx.param("key_id"));
      reply_keys(ctx, who);
    });
  }

  // One entry per key, queried one after another; a key's failure stays in
  // its own entry so one revoked key never hides the others' balances.
  void balances(RequestContext& ctx) {
    const auto keys = vault().list_user_rh_keys(account(ctx), true);
    json out = json::array();
    for (const auto& key : keys) {
      json entry = {{"id", key.value("id", "")},
                    {"name", key.value("name", "")},
                    {"masked", key.value("masked", "")},
                    {"selected", key.value("selected", false)},
                    {"success", false},
                    {"balance", nullptr}};
      try {
        entry["balance"] = balance_of(deps_.account_status(key.value("api_key", "")));
        entry["success"] = true;
      } catch (const std::exception& e) {
        entry["error"] = e.what();
      }
      out.push_back(std::move(entry));
    }
    reply_json(ctx.res, 200, {{"success", true}, {"balances", std::move(out)}});
  }

  void balance(RequestContext& ctx) {
    try {
      const auto key = vault().get_rh_api_key(account(ctx));
      if (key.empty()) throw std::runtime_error(kNoKey);
      reply_json(ctx.res, 200, {{"success", true}, {"balance", balance_of(deps_.account_status(key))}});
    } catch (const AppError& e) {
      if (e.kind() == ErrorKind::Unauthorised) throw;
      throw AppError(ErrorKind::UpstreamFailure, e.what(), {}, {{"success", false}});
    } catch (const std::exception& e) {
      throw AppError(ErrorKind::UpstreamFailure, e.what(), {}, {{"success", false}});
    }
  }

 private:
  cloud::RhKeyVault& vault() { return deps_.vault; }

  // The signed-in account; the login guard has run, but a session signed in
  // without an account name still has no keys to speak of.
  static std::string account(RequestContext& ctx) {
    auto who = ctx.session.user_account();
    if (who.empty()) throw AppError(ErrorKind::Unauthorised, "未登录");
    return who;
  }

  void reply_keys(RequestContext& ctx, const std::string& who) {
    auto keys = vault().list_user_rh_keys(who);
    const bool has_key = !keys.empty();
    reply_json(ctx.res, 200, {{"success", true}, {"has_key", has_key}, {"keys", std::move(keys)}});
  }

  // The key routes answer a refused value (400) or an unknown id (404) with
  // `success` false beside the message.
  template <typename Step>
  static void refusing_with_success_false(Step&& step) {
    try {
      step();
    } catch (const AppError& e) {
      if (e.kind() != ErrorKind::InvalidValue && e.kind() != ErrorKind::NotFound) throw;
      throw AppError(e.kind(), e.what(), {}, {{"success", false}});
    }
  }

  static json balance_of(const nlohmann::ordered_json& answer) {
    auto value = cloud::extract_rh_balance(answer);
    return value ? core::whole_or_fraction(*value) : json(nullptr);
  }

  RhKeyDeps deps_;
};

}  // namespace

void register_rh_key_routes(ApiApp& app, RhKeyDeps deps) {
  auto routes = std::make_shared<RhKeyRoutes>(std::move(deps));
  auto bind = [routes](void (RhKeyRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
  };
  const Guard login = app.require_login();
  app.add_routes({
      {{"GET"}, "/api/rh-key", {login}, bind(&RhKeyRoutes::get_key)},
      {{"POST"}, "/api/rh-key", {login}, bind(&RhKeyRoutes::set_key)},
      {{"DELETE"}, "/api/rh-key", {login}, bind(&RhKeyRoutes::delete_all)},
      {{"GET"}, "/api/rh-keys", {login}, bind(&RhKeyRoutes::list)},
      {{"POST"}, "/api/rh-keys", {login}, bind(&RhKeyRoutes::add)},
      // Before the "<key_id>" patterns, which would take "balances" for an id.
      {{"GET"}, "/api/rh-keys/balances", {login}, bind(&RhKeyRoutes::balances)},
      {{"PUT"}, "/api/rh-keys/<key_id>", {login}, bind(&RhKeyRoutes::update)},
      {{"DELETE"}, "/api/rh-keys/<key_id>", {login}, bind(&RhKeyRoutes::remove)},
      {{"POST"}, "/api/rh-keys/<key_id>/select", {login}, bind(&RhKeyRoutes::select)},
      {{"GET"}, "/api/rh-balance", {login}, bind(&RhKeyRoutes::balance)},
  });
}

}  // namespace lumidrel::api
