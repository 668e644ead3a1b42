/*
 * Builds the Guard closures a route chain runs before its handler. Each one checks a single
 * condition and throws an AppError to refuse. Otherwise it calls next(), so the rest of the chain
 * runs inside the guard's own call.
 */
#include "api/frame/guards.hpp"

#include "core/crypto.hpp"

namespace lumidrel::api {

Guard require_login() {
  return [](RequestContext& ctx, const Next& next) {
    if (!ctx.session.logged_in()) throw AppError(ErrorKind::Unauthorised, "请先登录", "NO_LOGIN");
    next();
  };
}

Guard require_app_nonce(std::string nonce) {
  // The nonce is moved into the closure, so each guard keeps its own copy. A missing header reads
  // as an empty value and goes through the same constant-time comparison.
  return [nonce = std::move(nonce)](RequestContext& ctx, const Next& next) {
    if (!core::constant_time_equals(ctx.header("X-App-Nonce"), nonce))
      throw AppError(ErrorKind::Unauthorised, "缺少有效凭据", {}, {{"success", false}});
    next();
  };
}

Guard rate_limit(const RateLimitCheck& check, std::string limiter, int budget) {
  // `check` is captured by reference, so it must outlive every guard built from it.
  return [&check, limiter = std::move(limiter), budget](RequestContext& ctx, const Next& next) {
    // While the check is still empty, every request passes.
    if (check) {
      if (auto wait = check(limiter, budget, ctx.client_address())) {
        // The header is set before the throw because the lambda cannot reach the response once it
        // has thrown.
        ctx.res.set_header("Retry-After", std::to_string(*wait));
        throw AppError(ErrorKind::RateLimited, "请求过于频繁，请稍后再试", {}, {{"retry_after", *wait}});
      }
    }
    next();
  };
}

Guard require_processing_admission(jobs::ProcessingAdmission& admission) {
  return [&admission](RequestContext&, const Next& next) {
    // Released however the handler ends, so the active count stays exact.
    jobs::AdmissionTicket ticket(admission);
    if (!ticket.entered())
      throw AppError(ErrorKind::Unavailable, "软件正在重启更新，暂不接受新任务", "UPDATE_RESTARTING");
    next();
  };
}

}  // namespace lumidrel::api
