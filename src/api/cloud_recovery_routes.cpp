/*
 * Serves the signed-in account's recovered cloud tasks from a ledger and lets the page dismiss
 * them one at a time. The ledger is moved into one shared object that both handlers capture, so a
 * dismissal shows in the next listing. Each handler first takes the account from the session and
 * fails as unauthorised without one.
 */
#include "api/cloud_recovery_routes.hpp"

#include <memory>

#include "api/frame/frame.hpp"
#include "config/config.hpp"

namespace lumidrel::api {

namespace {

constexpr std::size_t DISMISS_MAX_BODY_BYTES = 4096;

std::string signed_in_account(RequestContext& ctx) {
  auto who = ctx.session.user_account();
  if (who.empty()) throw AppError(ErrorKind::Unauthorised, "未登录");
  return who;
}

json task_json(const storage::PendingCloudTask& t) {
  const config::Tool* tool = config::find_tool(t.tool);
  json out = {{"task_id", t.task_id},
              {"tool", t.tool},
              {"tool_name", tool ? std::string(tool->name) : t.tool},
              {"original_name", t.original_name},
              {"status", t.outcome}};
  // A result link is added only for finished tasks, and a message only for failed ones.
  if (t.outcome == storage::PENDING_DONE) out["result_url"] = "/uploads/" + t.result_name;
  if (t.outcome == storage::PENDING_FAILED) out["message"] = t.message;
  return out;
}

}  // namespace

void register_cloud_recovery_routes(ApiApp& app, storage::PendingCloudTasks ledger) {
  auto shared = std::make_shared<storage::PendingCloudTasks>(std::move(ledger));
  const Guard login = app.require_login();
  app.add_routes({
      {{"GET"},
       "/api/cloud_recovered",
       {login},
       [shared](RequestContext& ctx) {
         json tasks = json::array();
         for (const auto& t : shared->recovered_for_account(signed_in_account(ctx))) tasks.push_back(task_json(t));
         reply_json(ctx.res, 200, {{"tasks", std::move(tasks)}});
       }},
      {{"POST"},
       "/api/cloud_recovered/dismiss",
       {login},
       [shared](RequestContext& ctx) {
         const auto who = signed_in_account(ctx);
         // JSON that does not parse gives no value and so the invalid-value error below, while a
         // body over 4096 bytes raises the size error instead.
         const auto body = ctx.json_lenient(DISMISS_MAX_BODY_BYTES);
         const json* id = body && body->is_object() && body->contains("task_id") ? &body->at("task_id") : nullptr;
         if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
           throw AppError(ErrorKind::InvalidValue, "请求数据无效");
         reply_json(ctx.res, 200, {{"dismissed", shared->dismiss(who, id->get<std::string>())}});
       }},
  });
}

}  // namespace lumidrel::api
