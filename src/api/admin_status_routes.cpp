/*
 * Answers two GET routes from the administration client's reachability check; each handler is a
 * plain function bound to the shared client.
 */
#include "api/admin_status_routes.hpp"

#include "api/frame/frame.hpp"

namespace lumidrel::api {

namespace {

void connectivity(RequestContext& ctx, admin_client::AdminClient& admin) {
  reply_json(ctx.res, 200, {{"online", admin.is_admin_reachable()}});
}

void admin_status(RequestContext& ctx, admin_client::AdminClient& admin) {
  // An unconfigured server is reported offline with a reason, without asking whether anything is
  // reachable.
  if (!admin.configured()) return reply_json(ctx.res, 200, {{"online", false}, {"reason", "未配置管理端"}});
  reply_json(ctx.res, 200, {{"online", admin.is_admin_reachable()}});
}

}  // namespace

void register_admin_status_routes(ApiApp& app, admin_client::AdminClient& admin) {
  // Adapts a two-argument handler to the one-argument Handler the router calls; the client is
  // captured by reference, so it must outlive the app.
  auto with_admin = [&admin](void (*handler)(RequestContext&, admin_client::AdminClient&)) -> Handler {
    return [&admin, handler](RequestContext& ctx) { handler(ctx, admin); };
  };
  app.add_routes({
      {{"GET"}, "/api/admin/connectivity", {}, with_admin(connectivity)},
      {{"GET"}, "/api/admin_status", {}, with_admin(admin_status)},
  });
}

}  // namespace lumidrel::api
