#include "cloud/local_upscaler.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "jobs/batch.hpp"
#include "jobs/cartoon_jobs.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

const std::string ACCOUNT = "alice";
const std::string JOB_ID = "0123456789abcdef0123456789abcdef";
const std::string ITEM = "fedcba9876543210fedcba9876543210.png";

// Creates missing parent folders, then writes the content, a single x by default, since most
// callers only need the file to exist.
void make_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// A local_upscaler folder with everything the resolution looks for.
void make_upscaler_dir(const fs::path& dir) {
  // The program and both model files make a folder complete; removing the .param file, as the
  // paths test does, makes it incomplete.
  make_file(dir / "upscayl-bin");
  make_file(dir / "models" / "digital-art-4x.bin");
  make_file(dir / "models" / "digital-art-4x.param");
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int pid_in(const fs::path& p) { return std::stoi(core::read_file(p)); }

// Our own child is reaped (no zombie); anything else may linger a moment
// as a zombie until whoever inherited it reaps it.
bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
// Reaped or without a /proc entry means gone; otherwise the state letter sits two characters after
// the last ')' of /proc/<pid>/stat, and Z counts as dead. Searching from the last ')' keeps a
// command name containing ')' from shifting it.
bool dead(int pid) {
  if (reaped(pid)) return true;
  auto stat = core::try_read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close + 2, 1, "Z") == 0;
}

// Decodes the file to get its width and height.
std::pair<int, int> size_of_png(const fs::path& p) {
  auto image = imaging::open_image_file(p);
  return {image.width(), image.height()};
}

TEST(CartoonUpscalerPaths, FirstCompleteFolderInOrder) {
  // Where complete (and incomplete) local_upscaler folders lie, and which
  // one is taken. The base folder is root/a/b/app, resources are root/res.
  struct Case {
    std::vector<std::string> complete;
    std::vector<std::string> incomplete;
    std::string expected;
  };
  // Search order is resources, then the base folder, then its parent, then the grandparent;
  // incomplete folders are passed over, and with none complete the path under the base folder is
  // returned though nothing is there.
  const std::vector<Case> cases = {
      {{"res", "a/b/app", "a/b", "a"}, {}, "res"},
      {{"a/b/app", "a/b"}, {}, "a/b/app"},
      {{"a/b", "a"}, {}, "a/b"},
      {{"a"}, {}, "a"},
      {{"a"}, {"res", "a/b"}, "a"},
      {{}, {"res"}, "a/b/app"},  // none: the default under the base folder
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& where : c.complete) make_upscaler_dir(root.path() / where / "local_upscaler");
    for (const auto& where : c.incomplete) {
      make_upscaler_dir(root.path() / where / "local_upscaler");
      fs::remove(root.path() / where / "local_upscaler/models/digital-art-4x.param");
    }
    config::Paths paths;
    paths.resource_dir = root.path() / "res";
    // The trailing slash must not change which folder counts as the base.
    paths.base_dir = root.path() / "a/b/app/";
    auto found = resolve_cartoon_upscaler_paths(paths);
    const fs::path dir = root.path() / c.expected / "local_upscaler";
    EXPECT_EQ(found.program, dir / "upscayl-bin") << c.expected;
    EXPECT_EQ(found.model_dir, dir / "models") << c.expected;
    EXPECT_EQ(found.model_name, "digital-art-4x");
  }
}

TEST(UpscalerProgressLines, PercentagesAndOtherLines) {
  // Numbers are cut to whole percent (45.67 gives 45) and 250 is held at 100; spaces around the
  // number and before % are allowed, as is a bare trailing point, while a leading point, a sign,
  // inner spaces, a second %, leading text or a second point yield nothing.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"45.67%", 45}, {"100%", 100}, {"100.00%", 100}, {"  0.00 %  ", 0}, {"7.%", 7},
      {"250%", 100},  {"45.67", {}}, {"%", {}},        {".5%", {}},       {"-5%", {}},
      {"4 5%", {}},   {"45%%", {}},  {"AI 45%", {}},   {"1.2.3%", {}},    {"", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(upscaler_progress_percent(line), expected) << line;
}

TEST(CartoonScale, WholeNumbersFromOneToSixteen) {
  using nlohmann::json;
  // Whole numbers 1 to 16 pass as integers, whole floats or trimmed strings with leading zeros;
  // fractions, bools, null, arrays, objects and values far out of range all give INVALID_SCALE.
  const std::vector<std::pair<json, int>> accepted = {
      {1, 1}, {16, 16}, {4.0, 4}, {"8", 8}, {" 2 ", 2}, {"016", 16},
  };
  for (const auto& [value, expected] : accepted) EXPECT_EQ(validate_cartoon_scale(value), expected) << value;
  const std::vector<json> refused = {0,
                                     17,
                                     -4,
                                     2.5,
                                     "2.5",
                                     "x",
                                     "",
                                     "99999999999999999999",
                                     true,
                                     nullptr,
                                     1e300,
                                     json::array({4}),
                                     json::object(),
                                     18446744073709551615ull};
  for (const auto& value : refused) {
    try {
      validate_cartoon_scale(value);
      ADD_FAILURE() << "accepted " << value;
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(e.code(), "INVALID_SCALE");
    }
  }
}

TEST(CartoonScale, ResultSizeWithinThePixelCap) {
  // 500 × 300 at 8 is 4000 × 2400, and 2048 × 2048 at 4 is 8192 × 8192, 67,108,864 pixels, both
  // within the cap; 5000 × 5000 at 16 is 6.4 billion pixels and is refused, as are sides of 2^40.
  EXPECT_EQ(cartoon_result_size(500, 300, 8), std::make_pair(std::int64_t{4000}, std::int64_t{2400}));
  EXPECT_EQ(cartoon_result_size(2048, 2048, 4), std::make_pair(std::int64_t{8192}, std::int64_t{8192}));
  using Size = std::tuple<std::int64_t, std::int64_t, int>;
  for (auto [w, h, scale] :
       {Size{5000, 5000, 16}, Size{std::int64_t{1} << 40, 1, 16}, Size{1, std::int64_t{1} << 40, 2}}) {
    try {
      cartoon_result_size(w, h, scale);
      ADD_FAILURE() << w << "x" << h << " at " << scale;
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(e.code(), "RESULT_TOO_LARGE");
    }
  }
  // A scale above 16 is refused here as well; only the exception type is checked.
  EXPECT_THROW(cartoon_result_size(10, 10, 17), core::InvalidValueError);
}

class LocalUpscalerTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path base = dir.path() / "app";
  config::Paths paths;
  config::Timings timings;
  storage::Database db{base / "data.db"};
  jobs::CartoonJobs cartoon_jobs;
  jobs::BatchItems results;
  fs::path input = base / "uploads" / ITEM;
  fs::path output = base / "uploads" / ("processed_" + JOB_ID + ".png");
  // The first place the search looks, since SetUp points resource_dir at base.
  fs::path stand_in = base / "local_upscaler";

  static void SetUpTestSuite() { imaging::init_imaging(); }

  void SetUp() override {
    paths.base_dir = base;
    paths.resource_dir = base;
    paths.upload_dir = base / "uploads";
    fs::create_directories(paths.upload_dir);
    db.init_db();
    // A 50 × 30 solid PNG source, written fresh for each test.
    core::write_file_atomic(input, imaging::encode_png(imaging::solid_image(50, 30, {200, 120, 40})));
  }

  // Built anew at each call over the fixture's paths, timings and records, so changes to paths or
  // timings made earlier in a test take effect.
  LocalUpscaler upscaler() {
    return LocalUpscaler(paths, timings, cartoon_jobs, results, storage::ProcessHistory(db),
                         storage::AuditLog(base, db));
  }

  void use_real_program() { paths.resource_dir = LUMIDREL_BUILD_DIR; }

  void use_stand_in(const std::string& mode) {
    make_upscaler_dir(stand_in);
    fs::copy_file(LUMIDREL_FAKE_UPSCAYL, stand_in / "upscayl-bin", fs::copy_options::overwrite_existing);
    make_file(stand_in / "mode", mode + "\n");
  }

  // A single job's record in cartoon_jobs is started before the run updates it.
  void run_job(int scale) {
    jobs::start_cartoon_job(cartoon_jobs, JOB_ID, scale);
    upscaler().run_cartoon_upscale(JOB_ID, input, output, scale, ACCOUNT, "cartoon_upscale", ITEM);
  }

  jobs::CartoonJob job() { return cartoon_jobs.copy_of(JOB_ID).value_or(jobs::CartoonJob{}); }

  // The item is queued and begun, so its record exists and is processing before
  // batch_cartoon_upscale reports into it.
  void queue_item() {
    jobs::ProcessQueue queue;
    jobs::BatchQueueItem item;
    item.account = ACCOUNT;
    item.filename = ITEM;
    item.tool = "cartoon_upscale";
    jobs::enqueue_batch_item(results, queue, item, core::now_epoch());
    ASSERT_TRUE(jobs::begin_batch_item(results, ITEM, ACCOUNT));
  }

  jobs::BatchItem item() { return results.copy_of(ITEM).value_or(jobs::BatchItem{}); }
};

// ---- the real upscayl-bin ------------------------------------------------------

TEST_F(LocalUpscalerTest, RealProgramRunsTheModelAtFactorsUpToFour) {
  use_real_program();
  queue_item();
  // The model enlarges the 50 × 30 source to 100 × 60 at 2 and 200 × 120 at 4.
  for (auto [scale, width, height] : {std::tuple{2, 100, 60}, {4, 200, 120}}) {
    fs::remove(output);
    upscaler().batch_cartoon_upscale(input, output, scale, ITEM, ACCOUNT);
    EXPECT_EQ(size_of_png(output), std::make_pair(width, height)) << scale;
    // The program's last percentage reached the item's record.
    EXPECT_EQ(item().progress, 100);
    EXPECT_EQ(item().message, "本地模型处理中 100%");
  }
}

TEST_F(LocalUpscalerTest, RealProgramSingleJobEnlargesBeyondTheModel) {
  use_real_program();
  // Scale 8 goes past the model, yet the result is 8 × 50 by 8 × 30, that is 400 × 240.
  run_job(8);
  auto record = job();
  ASSERT_EQ(record.status, "completed") << record.error.value_or("");
  EXPECT_EQ(record.progress, 100);
  EXPECT_EQ(record.result_url, "/uploads/" + output.filename().string());
  EXPECT_EQ(record.tool_name, "卡通/插画放大");
  EXPECT_EQ(size_of_png(output), std::make_pair(400, 240));

  // One process_history row holds the original item name, the result file name and the scale asked
  // for.
  auto st = db.get_db().query("SELECT account, original_name, result_name, tool, scale FROM process_history");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("account"), ACCOUNT);
  EXPECT_EQ(st.text("original_name"), ITEM);
  EXPECT_EQ(st.text("result_name"), output.filename().string());
  EXPECT_EQ(st.text("tool"), "cartoon_upscale");
  EXPECT_EQ(st.int64("scale"), 8);
  EXPECT_NE(core::read_file(base / "audit.log").find("PROCESS | account=alice | tool=卡通/插画放大 scale=8"),
            std::string::npos);
}

TEST_F(LocalUpscalerTest, MissingProgramFailsWithTheLaunchError) {
  // No local_upscaler folder exists under base, so the default path is launched, the OS error text
  // follows the fixed prefix, and no output is left.
  run_job(4);
  auto record = job();
  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(record.error.value_or("").rfind("无法启动本地放大程序 ", 0), 0u) << record.error.value_or("");
  EXPECT_NE(record.error.value_or("").find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(output));
}

// ---- a stand-in for what the real program will not do on demand ------------------

TEST_F(LocalUpscalerTest, CommandLineOfSingleJobsAndBatchItems) {
  use_stand_in("copy");
  const std::vector<std::string> head = {
      "-i", input.string(), "-o", output.string(), "-m", (stand_in / "models").string(), "-n", "digital-art-4x"};
  // The stand-in hands the 50 × 30 source back as the model's result: the
  // enlargement takes (50 ÷ 4) × 8 by (30 ÷ 4) × 8, rounded down first.
  run_job(8);
  ASSERT_EQ(job().status, "completed") << job().error.value_or("");
  auto expected = head;
  // A single job above the model's factor asks the program for 4 and adds the -j setting; the
  // batch item at 2 below asks for 2 and passes no -j.
  expected.insert(expected.end(), {"-s", "4", "-f", "png", "-j", "2:4:2"});
  EXPECT_EQ(lines_of(stand_in / "args"), expected);
  EXPECT_EQ(size_of_png(output), std::make_pair(96, 56));

  fs::remove(output);
  queue_item();
  upscaler().batch_cartoon_upscale(input, output, 2, ITEM, ACCOUNT);
  expected = head;
  expected.insert(expected.end(), {"-s", "2", "-f", "png"});
  EXPECT_EQ(lines_of(stand_in / "args"), expected);
  // At 2 the copy comes back unchanged at 50 × 30.
  EXPECT_EQ(size_of_png(output), std::make_pair(50, 30));
}

TEST_F(LocalUpscalerTest, SingleJobShowsProgressWhileTheProgramRuns) {
  use_stand_in("progress");
  std::thread runner([&] { run_job(4); });
  EXPECT_TRUE(eventually([&] { return job().progress == 45; }, 10s));
  auto record = job();
  EXPECT_EQ(record.status, "processing");
  EXPECT_EQ(record.message, "AI 放大中 45%");
  make_file(stand_in / "go");
  runner.join();
  EXPECT_EQ(job().status, "completed") << job().error.value_or("");
}

TEST_F(LocalUpscalerTest, FailureShowsTheLastStoredErrorLines) {
  // At most 20 lines are kept, so a long complaint shows its 18th to 20th.
  for (auto [count, details] : {std::pair{5, "error 3；error 4；error 5"}, {25, "error 18；error 19；error 20"}}) {
    // Each mode prints count error lines and exits with code 1; the error keeps the last three,
    // joined by a full-width semicolon.
    use_stand_in("fail " + std::to_string(count));
    run_job(4);
    EXPECT_EQ(job().status, "failed");
    EXPECT_EQ(job().error, std::string("本地放大失败 (code=1)。详情: ") + details);
  }
}

TEST_F(LocalUpscalerTest, SuccessWithoutOutputFails) {
  use_stand_in("no_output");
  queue_item();
  try {
    upscaler().batch_cartoon_upscale(input, output, 4, ITEM, ACCOUNT);
    ADD_FAILURE() << "no failure";
  } catch (const LocalUpscaleError& e) {
    EXPECT_STREQ(e.what(), "放大完成但未生成输出文件");
  }
}

TEST_F(LocalUpscalerTest, TimeLimitKillsTheProgramAndWhatItStarted) {
  use_stand_in("hang");
  // The limit is cut to 300 ms so the hang ends quickly; the message text is checked as shown.
  timings.local_upscale_time_limit = 300ms;
  run_job(4);
  EXPECT_EQ(job().status, "failed");
  EXPECT_EQ(job().error, "本地放大超时（超过 600 秒）");
  // The program is the upscaler's own child and must be reaped, while the sleep it started may
  // linger as a zombie, so that one is polled.
  EXPECT_TRUE(reaped(pid_in(stand_in / "pid")));
  const int sleeper = pid_in(stand_in / "sleep.pid");
  EXPECT_TRUE(eventually([&] { return dead(sleeper); }));
}

TEST_F(LocalUpscalerTest, BatchCancelKillsTheProgramWithinACheck) {
  use_stand_in("hang");
  queue_item();
  std::chrono::steady_clock::time_point cancelled_at, ended_at;
  bool cancelled = false;
  std::thread runner([&] {
    try {
      upscaler().batch_cartoon_upscale(input, output, 4, ITEM, ACCOUNT);
    } catch (const jobs::TaskCancelled&) {
      cancelled = true;
    }
    ended_at = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(eventually([&] { return item().progress == 12; }, 10s));
  EXPECT_EQ(item().message, "本地模型处理中 12%");
  // A fresh, empty ProcessStates is passed; the item to cancel is found in results.
  jobs::ProcessStates states;
  cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(jobs::request_batch_cancel(states, results, ACCOUNT, ITEM).status, "canceling");
  runner.join();
  EXPECT_TRUE(cancelled);
  // The flag is looked at every 0.1 s; the rest is the kill and the reaping.
  EXPECT_LT(ended_at - cancelled_at, 500ms);
  EXPECT_TRUE(reaped(pid_in(stand_in / "pid")));
  EXPECT_TRUE(eventually([&] { return dead(pid_in(stand_in / "sleep.pid")); }));
}

}  // namespace
}  // namespace lumidrel::cloud
