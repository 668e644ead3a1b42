#pragma once
// AI image generation on RunningHub ("RH AI生图"): a published AI app turns a
// prompt, an optional main image (with a hand-drawn mask for a partial
// repaint) and up to five reference images into pictures. The app has no
// count parameter and the user's queue runs one task at a time, so N pictures
// are N tasks, submitted and followed one after another on the calling
// thread. The service gives no progress for these tasks: the bar is an
// estimate from the expected duration of a run, capped at 90 %.
//
// The account's process state record is replaced at every run (when the
// account has one) and carries a cancel asked for earlier over to the next
// run; it is never created here. Failures are RunningHubError and friends as
// they came; a cancel is jobs::TaskCancelled. The result record is filled as
// runs complete, so whatever ends the generation, the runs already paid for
// are still in it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/runninghub_client.hpp"
#include "cloud/task_polling.hpp"
#include "config/config.hpp"
#include "imaging/mask_compositing.hpp"
#include "jobs/records.hpp"

namespace lumidrel::cloud {

inline constexpr std::string_view RH_AI_IMAGE_TOOL = "rh_ai_image";
inline constexpr std::string_view RH_AI_IMAGE_ORIGINAL_RATIO = "原始比例";
inline constexpr std::array<std::string_view, 12> RH_AI_IMAGE_RATIOS = {
    RH_AI_IMAGE_ORIGINAL_RATIO, "1:1", "2:3", "3:2", "3:4", "4:3", "5:7", "9:16", "16:9", "21:9", "1:2", "2:1"};
inline constexpr std::array<std::string_view, 4> RH_AI_IMAGE_TIERS = {"1K", "2K", "3K", "4K"};
inline constexpr int RH_AI_IMAGE_MAX_REFERENCES = 5;
inline constexpr int RH_AI_IMAGE_MAX_COUNT = 4;
// Submission attempts while the service's queue is full.
inline constexpr int RH_AI_IMAGE_QUEUE_RETRIES = 8;
// Polls of a run at the normal period before it is given up.
inline constexpr int RH_AI_IMAGE_MAX_ATTEMPTS = 400;
// The estimated bar stops here rather than going backwards or sitting at 99 %
// when a run takes longer than expected.
inline constexpr double RH_AI_IMAGE_PROGRESS_CAP = 90;
// Below this many seconds left, the message says how long it has run instead.
inline constexpr double RH_AI_IMAGE_REMAINING_MESSAGE_FLOOR = 3;

bool is_rh_ai_image_ratio(std::string_view ratio);
bool is_rh_ai_image_tier(std::string_view tier);

// The node table built in: webapp_id, instance_type, and per input a
// {nodeId, fieldName} entry (references: a list of node ids).
nlohmann::json rh_ai_image_defaults();
// The built-in table overlaid, key by key, with every value of `configured`
// (the signed configuration's "rh_ai_image" object) that is neither null nor
// empty text. Anything but an object configures nothing.
nlohmann::json rh_ai_image_config(const nlohmann::json& configured);

// Seconds one run is expected to take for its megapixels: fitted to measured
// runs (57.5 s at 1 MP, 83 s at 4 MP, 161.5 s at 11.2 MP).
double rh_ai_image_expected_seconds(double megapixels);

// The node list of one run, in the app's order: main image, references (as
// many as the table has slots), prompt, ratio (unless empty), megapixels,
// transparency, mask switch.
ordered_json rh_ai_image_nodes(const nlohmann::json& table, const std::string& prompt, const std::string& ratio,
                               double megapixels, bool transparent, bool disable_mask,
                               const std::optional<std::string>& main_name,
                               const std::vector<std::string>& reference_names);

// The estimated bar of a run that has taken `elapsed` of `expected` seconds,
// where the run covers span percent from base: never above the cap.
double rh_ai_image_estimated_percent(double elapsed, double expected, double base, double span);
// "预计还需约 N 秒" while more than a few seconds are left, else "仍在生成，已用时 N 秒".
std::string rh_ai_image_progress_message(double elapsed, double expected);

// One generation request; every path is a file in the uploads folder.
struct RhAiImageRequest {
  std::string prompt;
  std::string account;
  std::optional<std::filesystem::path> main;
  std::optional<std::filesystem::path> mask;
  std::vector<std::filesystem::path> references;
  std::string ratio = "1:1";
  std::string tier = "2K";
  bool transparent = false;
  int count = 1;
  bool fast = false;
  std::optional<int> mask_feather;  // absent: automatic
  imaging::FeatherDirection mask_feather_direction = imaging::FeatherDirection::in;
  int mask_expand = 0;
};

struct RhAiMaskSources {
  std::string main;
  std::string mask;
};

// What a generation produced, one entry per raw result in run order, then
// result order.
struct RhAiImageResult {
  std::vector<std::string> files;
  std::vector<std::optional<std::string>> masked_files;
  std::vector<std::optional<RhAiMaskSources>> mask_sources;
  std::vector<std::optional<double>> mask_changes;
  std::vector<std::string> task_ids;
  std::int64_t coins = 0;
  std::int64_t cost_time = 0;
  double megapixels = 0;
  double expected_seconds = 0;  // of all runs, one decimal
  int count = 1;
};

struct RhAiImageSubmission {
  std::string task_id;
  double megapixels = 0;
  double expected_seconds = 0;
  ordered_json nodes;
};

struct RhAiImagePollResult {
  std::string status;
  ordered_json results = ordered_json::array();
  ordered_json usage = ordered_json::object();
  ordered_json raw;
};

// The signed configuration's "rh_ai_image" object, read afresh at each call
// (null when there is none).
using RhAiImageConfigReader = std::function<nlohmann::json()>;

class RhAiImageGenerator {
 public:
  RhAiImageGenerator(RunningHubApi& api, RhTaskFollower& follower, jobs::ProcessStates& process_states,
                     jobs::BatchItems& process_results, std::filesystem::path upload_dir, config::Timings timings,
                     RhAiImageConfigReader read_config);
  RhAiImageGenerator(const RhAiImageGenerator&) = delete;
  RhAiImageGenerator& operator=(const RhAiImageGenerator&) = delete;

  // Uploads the run's inputs (the main image with the mask baked into its
  // alpha when both are given; unchanged when baking fails) and runs the app,
  // trying again after rh_ai_queue_full_pause while the service answers that
  // the queue is full, RH_AI_IMAGE_QUEUE_RETRIES attempts in all.
  RhAiImageSubmission rh_ai_image_submit(const RhAiImageRequest& request);

  // Follows one run until the service reports an end state, publishing the
  // estimated bar between base and base + span. The account's cancel flag
  // ends it with jobs::TaskCancelled at the next tick; a run polled longer
  // than rh_ai_poll_time_limit fails with "AI 应用超时未完成".
  RhAiImagePollResult rh_ai_image_poll(const std::string& task_id, const std::string& account, double expected_seconds,
                                       double progress_base, double progress_span,
                                       std::chrono::milliseconds poll_interval);

  // The whole generation: count runs, each submitted, polled, downloaded and
  // (with a main image and a mask) composited over the main image. `out` is
  // filled as runs complete and keeps them when a later run fails or is
  // cancelled.
  void runninghub_ai_image(const RhAiImageRequest& request, RhAiImageResult& out);

  // The text with the account's API key blotted out, for failures that leave
  // towards the page or the console.
  std::string without_api_key(const std::string& account, std::string text) const {
    return api_.without_api_key(account, std::move(text));
  }

 private:
  void replace_record_for_run(const std::string& account, int run, int count);
  void check_cancel(const std::string& account) const;
  void collect_results(const RhAiImageRequest& request, int run, const ordered_json& results, RhAiImageResult& out);

  RunningHubApi& api_;
  RhTaskFollower& follower_;
  jobs::ProcessStates& states_;
  jobs::BatchItems& results_;
  std::filesystem::path upload_dir_;
  config::Timings timings_;
  RhAiImageConfigReader read_config_;
};

}  // namespace lumidrel::cloud
