#include "api/admin_status_routes.hpp"

namespace lumidrel::api {

void register_admin_status_routes(ApiApp& app, admin_client::AdminClient& admin) {
  app.router().add({"GET"}, "/api/admin/connectivity", {}, [&admin](RequestContext& ctx) {
    reply_json(ctx.res, 200, {{"online", admin._is_admin_reachable()}});
  });
  app.router().add({"GET"}, "/api/admin_status", {}, [&admin](RequestContext& ctx) {
    if (!admin.configured()) return reply_json(ctx.res, 200, {{"online", false}, {"reason", "未配置管理端"}});
    reply_json(ctx.res, 200, {{"online", admin._is_admin_reachable()}});
  });
}

}  // namespace lumidrel::api
