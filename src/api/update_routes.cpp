/*
 * Connects the update dialog's routes to the update service, which is fetched through
 * deps_.service() on each call so that a failed creation can be retried. Check and progress always
 * answer 200, turning service failures into neutral or error-state bodies. Apply and restart
 * report a thrown service failure as Unavailable and a refusal as Conflict. Restart works with the
 * shared ProcessingAdmission: it sets draining under the admission lock only when no work is
 * active, and clears it again if the service throws or does not start.
 */
#include "api/update_routes.hpp"

#include <iostream>
#include <memory>

#include "api/frame/frame.hpp"
#include "client_update/version.hpp"

namespace lumidrel::api {

namespace {

class UpdateRoutes {
 public:
  UpdateRoutes(UpdateRouteDeps deps, jobs::ProcessingAdmission& admission)
      : deps_(std::move(deps)), admission_(admission) {}

  void check(RequestContext& ctx) {
    json answer;
    try {
      answer = deps_.service().check();
    } catch (const std::exception& e) {
      // The page shows an ordinary answer without an update, even when the
      // update server cannot be reached.
      std::cout << "[更新] 检查失败: " << e.what() << std::endl;
      // The fallback has the same keys as a real answer, so the page handles both the same way.
      auto current = deps_.current_version.empty() ? std::string(client_update::BLANK_VERSION) : deps_.current_version;
      answer = json{{"has_update", false}, {"current", current}, {"latest", ""},      {"download_url", ""},
                    {"release_notes", ""}, {"package_size", 0},  {"update_mode", ""}, {"auto_download_ready", false}};
    }
    reply_json(ctx.res, 200, answer);
  }

  void apply(RequestContext& ctx) {
    // Only the presence of download_url is checked. A missing or non-object body goes straight on
    // to start.
    auto body = ctx.json_lenient();
    // Downloads come from the signed manifest alone.
    if (body && body->is_object() && body->contains("download_url"))
      throw AppError(ErrorKind::InvalidValue, "download_url 不受信任，请使用签名更新清单");
    json answer;
    try {
      answer = deps_.service().start();
    } catch (const std::exception& e) {
      throw AppError(ErrorKind::Unavailable, e.what(), {}, json{{"success", false}});
    }
    // A missing "started" counts as not started.
    bool started = answer.value("started", false);
    std::string message = answer.value("message", "");
    if (!started) {
      // When there is no "error" member, the message is used as the error text.
      std::string error = answer.value("error", message);
      json extra{{"success", false}, {"started", false}, {"message", message}};
      // Passes any download addresses through, so the page can offer a manual download.
      for (const char* key : {"download_url", "manual_download_url"})
        if (answer.contains(key)) extra[key] = answer[key];
      throw AppError(ErrorKind::Conflict, error, {}, extra);
    }
    json reply{{"success", true}, {"started", true}, {"message", message}};
    if (answer.contains("error")) reply["error"] = answer["error"];
    reply_json(ctx.res, 200, reply);
  }

  void progress(RequestContext& ctx) {
    client_update::UpdateProgress p;
    try {
      p = deps_.service().progress();
    } catch (const std::exception& e) {
      // A service failure becomes an "error" progress record, still sent as 200.
      p = client_update::UpdateProgress{"error", "error", 0, 0, 0, e.what(), "更新服务不可用"};
    }
    reply_json(ctx.res, 200, p.to_json());
  }

  RestartAdmission begin_update_restart() {
    // The draining test, the active count and setting the flag all happen under one lock. A second
    // restart therefore finds draining set and gets active_count 0.
    return admission_.with_lock([&] {
      if (admission_.draining()) return RestartAdmission{false, 0, "更新重启已在进行中"};
      int active = deps_.active_count_locked();
      if (active > 0) return RestartAdmission{false, active, "有任务正在运行，请等待任务完成后再重启更新"};
      admission_.set_draining(true);
      return RestartAdmission{true, 0, ""};
    });
  }

  // Clears the flag so processing requests are admitted again. It is called on every failure after
  // admission.
  void cancel_update_restart() { admission_.set_draining(false); }

  void restart(RequestContext& ctx) {
    auto admitted = begin_update_restart();
    if (!admitted.allowed) {
      // The active count picks the code. With 2 tasks running, busy is true, active_count is 2 and
      // the error is "tasks_active".
      bool busy = admitted.active_count > 0;
      throw AppError(ErrorKind::Conflict, busy ? "tasks_active" : "restart_in_progress", {},
                     json{{"success", false},
                          {"busy", busy},
                          {"active_count", admitted.active_count},
                          {"message", admitted.message.empty() ? "暂时无法重启更新" : admitted.message}});
    }
    json answer;
    try {
      answer = deps_.service().restart();
    } catch (const std::exception& e) {
      cancel_update_restart();
      throw AppError(ErrorKind::Unavailable, e.what(), {}, json{{"success", false}});
    }
    if (!answer.value("started", false)) {
      cancel_update_restart();
      throw AppError(ErrorKind::Conflict, answer.value("error", "update_not_ready"), {},
                     json{{"success", false}, {"message", answer.value("message", "更新尚未准备完成")}});
    }
    // Draining stays on until this process ends, which follows at once.
    reply_json(ctx.res, 200,
               {{"success", true}, {"started", true}, {"message", answer.value("message", "正在安全退出并安装更新")}});
  }

 private:
  UpdateRouteDeps deps_;
  jobs::ProcessingAdmission& admission_;
};

}  // namespace

void register_update_routes(ApiApp& app, UpdateRouteDeps deps) {
  // The admission object is held by reference and must outlive the routes. Check and progress are
  // registered without a login guard.
  auto routes = std::make_shared<UpdateRoutes>(std::move(deps), app.admission());
  auto bind = [routes](void (UpdateRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
  };
  const Guard login = app.require_login();
  app.add_routes({
      {{"GET"}, "/api/check_update", {}, bind(&UpdateRoutes::check)},
      {{"POST"}, "/api/apply_update", {login}, bind(&UpdateRoutes::apply)},
      {{"GET"}, "/api/update_progress", {}, bind(&UpdateRoutes::progress)},
      {{"POST"}, "/api/restart_update", {login}, bind(&UpdateRoutes::restart)},
  });
}

}  // namespace lumidrel::api
