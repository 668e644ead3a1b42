#pragma once
// What the image workspace's two route units share: the local results and
// history (img2img_local_routes.cpp) and the relay to the image-generation
// service (img2img_relay_routes.cpp). Not for other route units.
#include <memory>
#include <string>

#include "admin_client/image_generation_client.hpp"
#include "api/frame/frame.hpp"
#include "imaging/result_store.hpp"
#include "storage/database.hpp"

namespace lumidrel::api::img2img {

inline constexpr const char* INVALID_REQUEST = "INVALID_REQUEST";
inline constexpr const char* INVALID_CHUNK = "INVALID_CHUNK";
inline constexpr const char* JOB_NOT_FOUND = "JOB_NOT_FOUND";
inline constexpr const char* INVALID_IMAGE = "INVALID_IMAGE";
inline constexpr const char* INVALID_MASK = "INVALID_MASK";
inline constexpr const char* INVALID_RESULT = "INVALID_RESULT";
inline constexpr const char* INVALID_PROVIDER_RESULT = "INVALID_PROVIDER_RESULT";

inline constexpr const char* REQUEST_INVALID = "请求数据无效";
inline constexpr const char* RECEIPT_INVALID = "任务回报参数无效";
inline constexpr const char* RESULT_SAVE_FAILED = "结果图片保存失败";
// Results and previews may be kept by the web view for a while: a stored
// name is never written twice, and a preview's name changes with its file.
inline constexpr const char* RESULT_CACHE_CONTROL = "private, max-age=300";

// Every refusal of these routes carries "success": false beside its error.
AppError refusal(ErrorKind kind, const std::string& message, const std::string& code);
AppError refusal(const std::string& message, const std::string& code);
// A failure's own words when it has some, else the route's.
std::string message_or(const std::exception& e, const char* fallback);
// The body as a JSON object, or the route's refusal.
json request_object(RequestContext& ctx, const char* code);

// The two route tables; both keep their results in one store.
void add_local_routes(ApiApp& app, std::shared_ptr<imaging::Img2ImgResultStore> results, storage::Database db);
void add_relay_routes(ApiApp& app, std::shared_ptr<imaging::Img2ImgResultStore> results,
                      admin_client::ImageGenerationClient& service);

}  // namespace lumidrel::api::img2img
