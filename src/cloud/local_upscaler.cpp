/*
 * Runs a local upscaler program on one image as a child process and enlarges its result when the
 * asked factor is above what the model does itself. resolve_cartoon_upscaler_paths picks the
 * program folder. run_upscaler_program then starts the child and reads its error output on a
 * reader thread, where percentage lines become progress and other lines are kept for the failure
 * message. It waits under a deadline and an optional cancel check, then checks the exit code and
 * the output file. enlarge_model_result resizes that file afterwards with Lanczos.
 * run_cartoon_upscale reports through a cartoon job record and never throws; batch_cartoon_upscale
 * can be cancelled and lets failures propagate.
 */
#include "cloud/local_upscaler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"
#include "jobs/batch.hpp"
#include "jobs/cartoon_jobs.hpp"
#include "platform/child_process.hpp"

namespace lumidrel::cloud {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The text names the program's own limit; tests shorten the wait, not the
// limit the user is told about.
constexpr std::string_view UPSCALE_TIMEOUT_TEXT = "本地放大超时（超过 600 秒）";
constexpr std::string_view UPSCALE_NO_OUTPUT_TEXT = "放大完成但未生成输出文件";
constexpr std::string_view SCALE_INVALID_TEXT = "本地放大倍数无效（应为 1 到 16 的整数）";

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool is_file_there(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// All three files must exist; a folder holding only the program is passed over by the search in
// resolve_cartoon_upscaler_paths.
bool is_complete_upscaler_dir(const fs::path& dir) {
  const fs::path models = dir / std::string(config::LOCAL_UPSCALE_MODELS_DIR);
  return is_file_there(dir / std::string(config::LOCAL_UPSCALE_BIN)) &&
         is_file_there(models / std::string(config::LOCAL_UPSCALE_MODEL_BIN)) &&
         is_file_there(models / std::string(config::LOCAL_UPSCALE_MODEL_PARAM));
}

// Builds the paths without checking them, so it also serves the fallback folder, which may be
// incomplete.
CartoonUpscalerPaths upscaler_paths_in(const fs::path& dir) {
  return {dir / std::string(config::LOCAL_UPSCALE_BIN), dir / std::string(config::LOCAL_UPSCALE_MODELS_DIR),
          std::string(config::LOCAL_UPSCALE_MODEL)};
}

// An absolute folder without "." and ".." parts or a trailing separator.
fs::path absolute_folder(const fs::path& p) {
  // When absolute() fails, the path is normalised as given.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty filename; dropping it makes a later parent_path()
  // climb one real level. A bare root has no relative path and is kept.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

// Takes int64 so validate_cartoon_scale can pass a clamped double without narrowing it to int
// first.
bool scale_in_range(std::int64_t scale) {
  return scale >= config::LOCAL_UPSCALE_MIN_SCALE && scale <= config::LOCAL_UPSCALE_MAX_SCALE;
}

void require_scale_in_range(int scale) {
  if (!scale_in_range(scale)) throw core::InvalidValueError(std::string(SCALE_INVALID_TEXT), "INVALID_SCALE");
}

// The program's error lines that are no percentage, for the failure message.
class ErrorLines {
 public:
  // Called from the reader thread. Once the cap is reached, later lines are dropped, so the kept
  // lines are the first ones the program wrote.
  void add(std::string_view line) {
    std::lock_guard lk(mu_);
    if (lines_.size() < config::LOCAL_UPSCALE_MAX_ERROR_LINES) lines_.emplace_back(line);
  }
  // The last `count` lines joined by "；".
  std::string last(std::size_t count) const {
    std::lock_guard lk(mu_);
    std::string out;
    // Starts count lines before the end, or at 0 when fewer are kept: count 3 with 10 lines starts
    // at 7, and with 2 lines at 0.
    for (std::size_t i = lines_.size() - std::min(count, lines_.size()); i < lines_.size(); ++i) {
      if (!out.empty()) out += "；";
      out += lines_[i];
    }
    return out;
  }

 private:
  // add runs on the reader thread and last on the waiting thread, so both take this lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Holds references to the caller's arguments, so it must not outlive the call that built it.
struct ProgramRun {
  const CartoonUpscalerPaths& upscaler;
  const fs::path& input_path;
  const fs::path& output_path;
  int model_scale;
  bool single_job;  // single jobs name their thread counts ("-j"), batch items leave the program's own
  const config::Timings& timings;
  std::function<void(int)> on_percent;     // called on the reader's thread
  std::function<bool()> cancel_requested;  // empty: the run cannot be cancelled
};

// The output format is fixed to PNG, which enlarge_model_result reads back and rewrites.
std::vector<std::string> upscaler_arguments(const ProgramRun& run) {
  std::vector<std::string> args{"-i", run.input_path.string(),         "-o", run.output_path.string(),
                                "-m", run.upscaler.model_dir.string(), "-n", run.upscaler.model_name,
                                "-s", std::to_string(run.model_scale), "-f", "png"};
  if (run.single_job) {
    args.emplace_back("-j");
    args.emplace_back(config::LOCAL_UPSCALE_THREADS);
  }
  return args;
}

std::unique_ptr<platform::ChildProcess> start_upscaler(const ProgramRun& run) {
  // The program writes a result even without its model (its input merely
  // resized), so a missing model file must stop the run here. A missing
  // program is left to the launch, whose error says so.
  if (is_file_there(run.upscaler.program)) {
    // Checked only when the program exists, so a missing program reaches spawn and fails with the
    // launch error.
    for (auto name : {config::LOCAL_UPSCALE_MODEL_PARAM, config::LOCAL_UPSCALE_MODEL_BIN}) {
      const fs::path model = run.upscaler.model_dir / std::string(name);
      if (!is_file_there(model)) throw LocalUpscaleError("本地放大模型文件缺失: " + model.string());
    }
  }
  platform::ChildOptions options;
  options.executable = run.upscaler.program;
  options.args = upscaler_arguments(run);
  // The child's error output is what output_fd() delivers to the line reader below.
  options.output = platform::ChildOutput::stderr_only;
  options.own_process_group = true;
  // Never left running when the program goes: closed, crashed or killed.
  options.kill_on_destroy = true;
  options.end_with_parent = true;
  try {
    return platform::ChildProcess::spawn(options);
  } catch (const std::system_error& e) {
    throw LocalUpscaleError("无法启动本地放大程序 " + run.upscaler.program.string() + ": " + e.code().message());
  }
}

// Runs the program to its end and checks what it left. Throws
// jobs::TaskCancelled on a cancel and LocalUpscaleError on a failure; the
// program is never left running or unreaped.
void run_upscaler_program(const ProgramRun& run) {
  auto child = start_upscaler(run);
  ErrorLines errors;
  // The callback runs on the reader's thread and uses errors and run by reference. reader is
  // declared after errors, so it is destroyed first.
  platform::LineReaderThread reader(child->output_fd(), [&](std::string raw) {
    // Stray bytes that are no UTF-8 must not break the JSON the page reads.
    const std::string line = core::utf8_replace_invalid(raw);
    if (auto percent = upscaler_progress_percent(line)) {
      if (run.on_percent) run.on_percent(*percent);
      return;
    }
    auto text = core::trim(line);
    if (!text.empty()) errors.add(text);
  });

  // The limit runs on the monotonic clock from the start.
  const auto deadline = Clock::now() + run.timings.local_upscale_time_limit;
  // Polls once before the loop, so a program that has already exited skips the waiting.
  std::optional<int> exit_code = child->poll_exit();
  while (!exit_code) {
    // Cancel is checked before the deadline in each round, and both paths kill and reap the child
    // before throwing.
    if (run.cancel_requested && run.cancel_requested()) {
      child->kill_and_reap();
      throw jobs::TaskCancelled();
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      child->kill_and_reap();
      throw LocalUpscaleError(std::string(UPSCALE_TIMEOUT_TEXT), core::ErrorKind::UpstreamTimeout);
    }
    // Rounds up, so a remainder under a millisecond still waits 1 ms instead of 0, which would
    // spin the loop.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // With a cancel check, each wait is capped at the check interval so a cancel is seen within
    // about that time.
    if (run.cancel_requested) wait = std::min(wait, run.timings.local_upscale_cancel_check);
    exit_code = child->wait_exit(wait);
  }
  // Gives the reader a grace period to deliver the last lines before errors is read; the result is
  // ignored.
  reader.wait_finished(run.timings.local_upscale_reader_grace);

  if (*exit_code != 0) {
    std::string message = "本地放大失败 (code=" + std::to_string(*exit_code) + ")";
    // The details part is added only when the program wrote non-percentage lines.
    if (auto details = errors.last(config::LOCAL_UPSCALE_ERROR_LINES_SHOWN); !details.empty())
      message += "。详情: " + details;
    throw LocalUpscaleError(message);
  }
  // An exit code of 0 is not enough: the output file must also exist.
  if (!is_file_there(run.output_path)) throw LocalUpscaleError(std::string(UPSCALE_NO_OUTPUT_TEXT));
}

std::string display_name_of(const std::string& tool) {
  const config::Tool* found = config::find_tool(tool);
  // Unknown tool ids fall back to the id itself.
  return found ? std::string(found->name) : tool;
}

}  // namespace

CartoonUpscalerPaths resolve_cartoon_upscaler_paths(const config::Paths& paths) {
  // Candidates in order: resource directory, base, its parent, its grandparent. The base is
  // normalised first so that the parent steps are real folders.
  const fs::path base = absolute_folder(paths.base_dir);
  const fs::path candidates[] = {paths.resource_dir, base, base.parent_path(), base.parent_path().parent_path()};
  std::set<std::string> seen;
  for (const auto& folder : candidates) {
    const fs::path dir = absolute_folder(folder) / std::string(config::LOCAL_UPSCALE_DIR);
    // The same folder spelled in another case is the same on the systems
    // whose file names ignore case.
    if (!seen.insert(core::to_lower_ascii(dir.string())).second) continue;
    // The first complete folder wins.
    if (is_complete_upscaler_dir(dir)) return upscaler_paths_in(dir);
  }
  // Fallback when no candidate is complete; start_upscaler then fails on the missing program or
  // model file.
  return upscaler_paths_in(base / std::string(config::LOCAL_UPSCALE_DIR));
}

int validate_cartoon_scale(const nlohmann::json& scale) {
  std::optional<double> value;
  // Any JSON number is read as a double, so 4.0 passes and 4.5 is refused by the whole-number test
  // below.
  if (scale.is_number()) {
    value = scale.get<double>();
  } else if (scale.is_string()) {
    // A factor in range has at most two digits: longer text is refused
    // before it is read as a number at all.
    auto text = core::trim(scale.get_ref<const std::string&>());
    // Only 1 to 4 ASCII digits after trimming, so "0016" passes as 16. Signs, decimal points and
    // inner spaces leave value empty and are refused, and stod never sees text it cannot read.
    if (!text.empty() && text.size() <= 4 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      value = std::stod(std::string(text));
  }
  // The clamp keeps the cast to int64 defined for huge values: 1e30 becomes 1000 and -3 becomes
  // -1, and both then fail the range test.
  if (!value || !std::isfinite(*value) || *value != std::floor(*value) ||
      !scale_in_range(static_cast<std::int64_t>(std::clamp(*value, -1.0, 1000.0))))
    throw core::InvalidValueError(std::string(SCALE_INVALID_TEXT), "INVALID_SCALE");
  return static_cast<int>(*value);
}

std::pair<std::int64_t, std::int64_t> cartoon_result_size(std::int64_t width, std::int64_t height, int scale) {
  require_scale_in_range(scale);
  // Refuses zero and negative sides.
  if (width < 1 || height < 1)
    throw core::InvalidValueError("图片尺寸无效（" + std::to_string(width) + "x" + std::to_string(height) + "）",
                                  "INVALID_SIZE");
  const std::int64_t w = width * scale;
  const std::int64_t h = height * scale;
  // Each side is capped first, so the product cannot overflow.
  if (w > imaging::DEFAULT_MAX_PIXELS || h > imaging::DEFAULT_MAX_PIXELS || w * h > imaging::DEFAULT_MAX_PIXELS)
    throw core::InvalidValueError("放大结果过大（" + std::to_string(w) + "x" + std::to_string(h) + "，超过 " +
                                      std::to_string(imaging::DEFAULT_MAX_PIXELS) + " 像素）",
                                  "RESULT_TOO_LARGE");
  return {w, h};
}

std::optional<int> upscaler_progress_percent(std::string_view line) {
  auto text = core::trim(line);
  // Only lines ending in '%' are considered; "45.67%" and " 45 % " both qualify.
  if (text.empty() || text.back() != '%') return std::nullopt;
  text = core::trim(text.substr(0, text.size() - 1));
  std::size_t i = 0;
  std::int64_t whole = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Digits stop counting once the value passes 100, so long runs cannot overflow. For "12345%"
    // the value stops at 123 and the result is 100.
    if (whole <= 100) whole = whole * 10 + (text[i] - '0');
    ++i;
  }
  // At least one digit must come before any point, so ".5%" is refused.
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    // After the point only digits may follow, possibly none, so "45.%" gives 45 and "45a%" is
    // refused.
    if (text[i] != '.') return std::nullopt;
    for (++i; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return static_cast<int>(std::min<std::int64_t>(whole, 100));
}

void enlarge_model_result(const fs::path& output_path, int scale) {
  imaging::OpenOptions open;
  open.sequential = true;
  const auto model_result = imaging::open_image_file(output_path, open);
  // Dividing by the model's factor recovers the source size rounded down; the second check applies
  // the pixel cap and also refuses a result under the model factor in either side.
  const auto [width, height] = cartoon_result_size(model_result.width() / config::LOCAL_UPSCALE_MODEL_SCALE,
                                                   model_result.height() / config::LOCAL_UPSCALE_MODEL_SCALE, scale);
  // The int casts follow the pixel-cap check in cartoon_result_size, which bounds both sides.
  const auto enlarged = imaging::resize_lanczos3(model_result, static_cast<int>(width), static_cast<int>(height));
  // Replaces the model's file in place with the enlarged PNG.
  core::write_file_atomic(output_path, imaging::encode_png(enlarged));
}

LocalUpscaler::LocalUpscaler(config::Paths paths, config::Timings timings, jobs::CartoonJobs& cartoon_jobs,
                             jobs::BatchItems& process_results, storage::ProcessHistory history,
                             storage::AuditLog audit)
    : paths_(std::move(paths)),
      timings_(timings),
      cartoon_jobs_(cartoon_jobs),
      process_results_(process_results),
      history_(std::move(history)),
      audit_(std::move(audit)) {}

void LocalUpscaler::run_cartoon_upscale(const std::string& job_id, const fs::path& input_path,
                                        const fs::path& output_path, int scale, const std::string& account,
                                        const std::string& tool, const std::string& filename) {
  // Every std::exception, including a refused factor, ends in fail_cartoon_job, so the job record
  // is always finished.
  try {
    require_scale_in_range(scale);
    const auto upscaler = resolve_cartoon_upscaler_paths(paths_);
    run_upscaler_program({upscaler,
                          input_path,
                          output_path,
                          std::min(scale, config::LOCAL_UPSCALE_MODEL_SCALE),
                          true,
                          timings_,
                          [&](int percent) { jobs::set_cartoon_progress(cartoon_jobs_, job_id, percent); },
                          {}});
    if (scale > config::LOCAL_UPSCALE_MODEL_SCALE) {
      // Marks the record as resizing before the enlargement, which adds no percentages of its own.
      jobs::set_cartoon_resizing(cartoon_jobs_, job_id);
      enlarge_model_result(output_path, scale);
    }
    const std::string result_name = output_path.filename().string();
    const std::string display_name = display_name_of(tool);
    // The history row and the audit entry are written before the job is marked completed.
    history_.add({account, filename, result_name, tool, scale});
    audit_.audit_log("PROCESS", account, "tool=" + display_name + " scale=" + std::to_string(scale));
    jobs::complete_cartoon_job(cartoon_jobs_, job_id, "/uploads/" + result_name, display_name);
  } catch (const std::exception& e) {
    // The error text can carry the program's bytes, so invalid UTF-8 is replaced before it reaches
    // the console and the record.
    const std::string error = core::utf8_replace_invalid(e.what());
    core::console_error("[处理] 本地放大失败 (job=" + job_id + "): " + error);
    jobs::fail_cartoon_job(cartoon_jobs_, job_id, error);
  }
}

void LocalUpscaler::batch_cartoon_upscale(const fs::path& filepath, const fs::path& output_path, int scale,
                                          const std::string& progress_key, const std::string& account) {
  // Unlike the single job, nothing here catches: a refused factor, a failure or a cancel reaches
  // the batch worker.
  require_scale_in_range(scale);
  const auto upscaler = resolve_cartoon_upscaler_paths(paths_);
  run_upscaler_program(
      {upscaler, filepath, output_path, std::min(scale, config::LOCAL_UPSCALE_MODEL_SCALE), false, timings_,
       [&](int percent) { jobs::set_batch_local_progress(process_results_, progress_key, account, percent); },
       [&] { return jobs::batch_cancel_requested(process_results_, progress_key); }});
  // Enlarges with no resizing stage in the batch record.
  if (scale > config::LOCAL_UPSCALE_MODEL_SCALE) enlarge_model_result(output_path, scale);
}

}  // namespace lumidrel::cloud
