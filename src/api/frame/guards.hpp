#pragma once
// The checks a route table puts before a handler. They run in the order the
// entry lists them; the first refusal answers.
#include <functional>
#include <optional>
#include <string>

#include "api/frame/router.hpp"
#include "jobs/admission.hpp"

namespace lumidrel::api {

// Answers whether a client may spend one more request of a limiter's budget;
// a refusal carries the whole seconds to wait.
using RateLimitCheck =
    std::function<std::optional<int>(const std::string& limiter, int budget, const std::string& client)>;

// 401 "请先登录" (NO_LOGIN) unless the session is signed in.
Guard require_login();
// 401 {"success": false, "error": "缺少有效凭据"} unless X-App-Nonce equals the
// page nonce, compared in constant time.
Guard require_app_nonce(std::string nonce);
// 429 with retry_after and Retry-After once the client has spent the
// limiter's budget. The check is looked up on each request, so it may be set
// after the routes.
Guard rate_limit(const RateLimitCheck& check, std::string limiter, int budget);
// 503 UPDATE_RESTARTING while an update drains processing; otherwise holds an
// admission for as long as the rest of the chain runs, however it ends.
Guard require_processing_admission(jobs::ProcessingAdmission& admission);

}  // namespace lumidrel::api
