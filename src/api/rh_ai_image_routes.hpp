#pragma once
// The AI image routes: RunningHub generation on the request thread, the size
// a main image is scaled to before it is sent, and the interactive rework of
// masked results (a fast preview while sliders move, a full-size apply, and
// re-linking a result reopened from the history with its sources).
//
//   POST   "/api/rh-ai-image"                          multipart form; the whole generation
//   POST   "/api/rh-ai-image/target-size"              {tier, width, height}
//   POST   "/api/rh-ai-image/ensure-mask-source"       {file, main, mask}
//   POST   "/api/rh-ai-image/composite-preview"        composite parameters
//   POST   "/api/rh-ai-image/composite-apply"          composite parameters
//   DELETE "/api/rh-ai-image/history/<int:history_id>" one of the account's generations
//
// Every route needs a signed-in user.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "api/process_routes.hpp"
#include "cloud/ai_image.hpp"
#include "imaging/mask_compositing.hpp"
#include "jobs/records.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/process_history.hpp"

namespace lumidrel::api {

class ApiApp;

// The generation's form: a main image, a mask and five references, each
// within the upload limit, and a few text fields.
inline constexpr std::size_t RH_AI_IMAGE_MAX_BODY_BYTES = 320u << 20;
// Uploaded sources older than this are swept when new ones are saved.
inline constexpr double RH_AI_SOURCE_MAX_AGE_SECONDS = 14 * 24 * 3600;
// Previews live only while the page shows them.
inline constexpr double RH_AI_PREVIEW_MAX_AGE_SECONDS = 1800;
// Long edge of a composite preview.
inline constexpr int RH_AI_PREVIEW_MAX_SIDE = 900;

// The composite parameters of the preview and apply routes.
struct RhCompositeParams {
  std::string file;            // bare name of the raw result
  std::optional<int> feather;  // absent: automatic
  imaging::FeatherDirection direction = imaging::FeatherDirection::in;
  int expand = 0;
};
// Reads them from a JSON object; nothing when `file` is no usable bare name.
std::optional<RhCompositeParams> rh_composite_params(const nlohmann::json& body);

// The generation's settings from its form's text fields (files aside): prompt
// trimmed; ratio trimmed (1:1 when blank); tier trimmed and upper-cased (2K
// when blank); transparent and fast on for 1/on/yes/true; mask_feather and
// mask_expand cut to whole numbers within 0 … 60 (an unreadable feather is
// automatic, an unreadable expansion 0); mask_feather_direction in, out or
// both (else in); count within 1 … 4 (unreadable: 1). Nothing is refused here.
cloud::RhAiImageRequest rh_ai_image_request_from_form(const std::map<std::string, std::string>& fields);

struct RhAiImageDeps {
  std::filesystem::path upload_dir;
  jobs::ProcessStates& process_states;
  cloud::RhAiImageGenerator& generator;
  // Whether the account has a RunningHub key to run with.
  std::function<bool(const std::string& account)> has_rh_key;
  storage::AccountsRepository accounts;
  storage::ProcessHistory history;
  StatusSync sync_status_before_use;
  // Reduced sources of recent previews, shared with nobody else; may be null.
  imaging::RecompositeSourceCache* preview_cache = nullptr;
};

void register_rh_ai_image_routes(ApiApp& app, RhAiImageDeps deps);

}  // namespace lumidrel::api
