// The AI image routes in process, on the real generator, compositing and
// database, against the fake RunningHub with every wait cut to a thousandth.
#include "api/rh_ai_image_routes.hpp"

#include <gtest/gtest.h>

#include "api/frame/app.hpp"
#include "core/files.hpp"
#include "fakes/fake_runninghub.hpp"
#include "imaging/image_fixtures.hpp"
#include "jobs/process_state.hpp"
#include "support/api_client.hpp"
#include "support/fast_timings.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
namespace fx = imaging::fixtures;
using fakes::FakeRunningHub;
using fakes::TaskScript;
using json = nlohmann::json;
using lumidrel::testing::ApiClient;
using lumidrel::testing::FormPart;
using lumidrel::testing::Reply;

// The key lookup in SetUp gives this key to both alice and carol, and the fake registers it with a
// balance of 100; bob gets no key.
const std::string ALICE_KEY = "rh-alice-0c1e8a7d3f9b2e604a1d";

// Each case feeds one form to the parser and checks count, feather and expand. For example, count
// "9" is capped at 4, " 2.7 " is trimmed and cut to 2, and "abc" and "0" both fall back to 1.
TEST(RhAiImageForm, FieldsAreReadAsThePageSendsThem) {
  struct Case {
    std::map<std::string, std::string> fields;
    int count;
    std::optional<int> feather;
    int expand;
  };
  // A missing, empty or non-numeric mask_feather gives no feather at all. "75" is capped at 60 and
  // "12.9" is cut to 12. An expand below zero becomes 0, and 99 is capped at 60.
  const Case cases[] = {
      {{}, 1, std::nullopt, 0},
      {{{"count", "9"}}, 4, std::nullopt, 0},
      {{{"count", "abc"}}, 1, std::nullopt, 0},
      {{{"count", "0"}}, 1, std::nullopt, 0},
      {{{"count", " 2.7 "}}, 2, std::nullopt, 0},
      {{{"mask_feather", "75"}}, 1, 60, 0},
      {{{"mask_feather", ""}}, 1, std::nullopt, 0},
      {{{"mask_feather", "x"}}, 1, std::nullopt, 0},
      {{{"mask_feather", "12.9"}, {"mask_expand", "-5"}}, 1, 12, 0},
      {{{"mask_expand", "99"}}, 1, std::nullopt, 60},
  };
  for (const auto& c : cases) {
    const auto r = rh_ai_image_request_from_form(c.fields);
    // The dumped form names the failing case, since the loop has no other label.
    EXPECT_EQ(r.count, c.count) << json(c.fields).dump();
    EXPECT_EQ(r.mask_feather, c.feather) << json(c.fields).dump();
    EXPECT_EQ(r.mask_expand, c.expand) << json(c.fields).dump();
  }
  // Text fields are trimmed and normalised. The tier is upper-cased, an empty ratio falls back to
  // 1:1, "ON" counts as true and "no" as false, and the direction matches " Both" regardless of
  // case.
  const auto r = rh_ai_image_request_from_form(
      {{"tier", " 4k "}, {"ratio", ""}, {"transparent", "ON"}, {"fast", "no"}, {"mask_feather_direction", " Both"}});
  EXPECT_EQ(r.tier, "4K");
  EXPECT_EQ(r.ratio, "1:1");
  EXPECT_TRUE(r.transparent);
  EXPECT_FALSE(r.fast);
  EXPECT_EQ(r.mask_feather_direction, imaging::FeatherDirection::both);
}

// A composite request is refused when the file name is empty, is only dots, holds a forward or
// back slash, or is not a string at all.
TEST(RhAiImageForm, CompositeParameters) {
  for (const char* bad : {"../x.png", "", ".", "..", "a/b.png", "a\\b.png"})
    EXPECT_FALSE(rh_composite_params({{"file", bad}})) << bad;
  EXPECT_FALSE(rh_composite_params({{"file", 5}}));
  // Accepted values are trimmed and clamped: feather 75.8 becomes 60, "OUT " maps to out, and an
  // expand of "-3" rises to 0.
  const auto p = rh_composite_params({{"file", " r.png "}, {"feather", 75.8}, {"direction", "OUT "}, {"expand", "-3"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->file, "r.png");
  EXPECT_EQ(p->feather, 60);
  EXPECT_EQ(p->direction, imaging::FeatherDirection::out);
  EXPECT_EQ(p->expand, 0);
  // An unreadable feather becomes absent, and an unknown direction falls back to in.
  const auto q = rh_composite_params({{"file", "r.png"}, {"feather", "abc"}, {"direction", "up"}});
  EXPECT_EQ(q->feather, std::nullopt);
  EXPECT_EQ(q->direction, imaging::FeatherDirection::in);
}

// Runs the routes on a real generator wired to the fake service, with a fresh database and uploads
// folder in a temporary directory and three signed-in clients.
class RhAiImageRoutesTest : public fx::ImagingTest {
 protected:
  // The fake must be running before its URL is handed on. The client, follower and generator are
  // then built in dependency order into the optionals, each taking the one before it.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.add_key(ALICE_KEY, 100);
    fs::create_directories(uploads());
    db.init_db();
    // carol is frozen, so her generations are expected to meet a 403 even though she has a key.
    accounts.add_user({"alice", "x", "active"});
    accounts.add_user({"bob", "x", "active"});
    accounts.add_user({"carol", "x", "frozen"});
    // fast_timings shortens the polls and waits, so the fake's task scripts finish within the
    // test.
    const auto t = lumidrel::testing::fast_timings();
    // The key lookup answers an empty string for every account but alice and carol, which is what
    // makes bob's generations fail with NO_RH_KEY.
    runninghub.emplace(
        fake.url(), [](const std::string& a) { return a == "alice" || a == "carol" ? ALICE_KEY : std::string(); },
        LUMIDREL_RESOURCE_DIR, t);
    follower.emplace(*runninghub, states, items, uploads(), fake.url(), t);
    generator.emplace(*runninghub, *follower, states, items, uploads(), t, [] { return json(); });
    // The routes share the fixture's states, generator, accounts and source cache, so tests can
    // inspect these directly after each request.
    register_rh_ai_image_routes(app, {uploads(),
                                      states,
                                      *generator,
                                      [](const std::string& a) { return a == "alice" || a == "carol"; },
                                      accounts,
                                      storage::ProcessHistory(db),
                                      {},
                                      &cache});
    alice.signed_in("alice");
    bob.signed_in("bob");
    carol.signed_in("carol");
  }

  // The uploads folder lives in the temp dir and is created in SetUp before any route writes
  // there.
  fs::path uploads() const { return dir.path() / "uploads"; }

  // Encodes a solid w×h image of the given colour as PNG bytes.
  static std::string png(int w, int h, std::vector<double> colour) {
    return fx::encode(fx::solid(w, h, colour), ".png");
  }
  // Alpha 0 marks the square to repaint.
  static std::string mask_png() {
    // A 40×30 opaque mask with a transparent 10×10 square at offset (10, 10). It is the same size
    // as the main image in masked_generation.
    return fx::encode(fx::solid(40, 30, {0, 0, 0, 255}).insert(fx::solid(10, 10, {0, 0, 0, 0}), 10, 10), ".png");
  }

  // Sends every part as one multipart POST to the generation route from the given client.
  Reply generate(ApiClient& who, const std::vector<FormPart>& parts) {
    auto b = who.post("/api/rh-ai-image");
    for (const auto& p : parts) b.file(p);
    return b.send();
  }
  // A part with no file name is a plain text field.
  static FormPart text(const std::string& name, const std::string& value) { return {name, "", value, "text/plain"}; }
  static FormPart file(const std::string& name, const std::string& filename, std::string bytes) {
    return {name, filename, std::move(bytes), "image/png"};
  }
  // Lists only the uploads whose names begin with rh_ai_src_. These are the kept main-image and
  // mask sources used for recompositing.
  std::vector<std::string> sources() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(uploads()))
      if (e.path().filename().string().rfind("rh_ai_src_", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  // Reads alice's history rows through a fresh ProcessHistory on the shared database.
  json history() const { return storage::ProcessHistory(db).list_for_account("alice", -1); }

  // A masked generation whose result differs inside the mask.
  Reply masked_generation() {
    // Queues one task whose result is a green 40×30 image, so inside the mask the result differs
    // from the red main image.
    TaskScript t;
    t.result_bytes = png(40, 30, {20, 200, 20});
    fake.queue_task(t);
    // The ".JPG" name lets the test check later that the kept main source gets a lowercase .jpg
    // extension.
    return generate(alice, {text("prompt", "换成绿色"), file("main_image", "main.JPG", png(40, 30, {200, 30, 30})),
                            file("mask", "mask.png", mask_png())});
  }

  lumidrel::testing::TempDir dir;
  storage::Database db{dir.path() / "data.db"};
  storage::AccountsRepository accounts{db};
  jobs::ProcessStates states;
  jobs::BatchItems items;
  FakeRunningHub fake;
  std::optional<cloud::RunningHubApi> runninghub;
  std::optional<cloud::RhTaskFollower> follower;
  std::optional<cloud::RhAiImageGenerator> generator;
  imaging::RecompositeSourceCache cache;
  ApiApp app{FrameOptions{5000, "secret", {}}};
  // All three clients share the one app and sign in separately in SetUp.
  ApiClient alice{app};
  ApiClient bob{app};
  ApiClient carol{app};
};

// Each case must be answered with its status before any task reaches the fake. It must also leave
// no kept sources and no history row.
TEST_F(RhAiImageRoutesTest, RefusalsComeBeforeAnythingIsSentAndLeaveNoSources) {
  struct Case {
    const char* what;
    std::vector<FormPart> parts;
    bool as_bob;
    int status;
    const char* error;
  };
  // A factory, so each case gets its own main-image part.
  const auto main = [] { return file("main_image", "m.png", png(8, 8, {1, 2, 3})); };
  // The prompt plus six references, one more than the five allowed.
  std::vector<FormPart> six = {text("prompt", "p")};
  for (int i = 0; i < 6; ++i) six.push_back(file("reference_images", "r.png", png(4, 4, {9, 9, 9})));
  // Cases with a null error only check the status, since these tests fix no message for an
  // unreadable or oversized image.
  const std::vector<Case> cases = {
      {"ratio", {text("prompt", "p"), text("ratio", "4:5")}, false, 400, "不支持的比例"},
      {"tier", {text("prompt", "p"), text("tier", "5k")}, false, 400, "不支持的清晰度"},
      {"nothing", {text("prompt", "  ")}, false, 400, "请填写提示词或上传图片"},
      {"mask without prompt",
       {main(), file("mask", "k.png", mask_png())},
       false,
       400,
       "局部重绘需要填写提示词，说明要改成什么"},
      {"six references", six, false, 400, "参考图最多 5 张"},
      {"no key", {text("prompt", "p")}, true, 400, "未配置 RunningHub API Key，请先在设置里添加"},
      {"not an image", {text("prompt", "p"), file("main_image", "m.png", "<svg/>")}, false, 400, nullptr},
      {"over the pixel cap",
       {text("prompt", "p"), file("main_image", "m.png", fx::png_declaring(8000, 8000))},
       false,
       400,
       nullptr},
  };
  for (const auto& c : cases) {
    // Only the "no key" case runs as bob, the account without a key.
    const auto r = generate(c.as_bob ? bob : alice, c.parts);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    if (c.error) {
      EXPECT_EQ(r.json()["error"], c.error) << c.what;
    }
    // Sources are checked after each case, so a refusal that saved an upload before failing would
    // show here.
    EXPECT_TRUE(sources().empty()) << c.what;
  }
  // Bob's missing key also carries a machine-readable code beside the message.
  EXPECT_EQ(generate(bob, {text("prompt", "p")}).json()["code"], "NO_RH_KEY");
  // carol has a key but a frozen account, and is refused with 403.
  EXPECT_EQ(generate(carol, {text("prompt", "p")}).status, 403);
  // Across all the refusals, the AI app endpoint on the fake was never called.
  EXPECT_EQ(fake.count(FakeRunningHub::ai_app_path("2105140282550480897")), 0u);
  EXPECT_TRUE(history().empty());
}

TEST_F(RhAiImageRoutesTest, AcceptedShapesRunAndLeaveNoSourcesWithoutAComposite) {
  // A prompt-less main image without a mask, ratio 5:7 and "9" pictures.
  const auto r =
      generate(alice, {text("ratio", "5:7"), text("count", "9"), file("main_image", "m.webp", png(8, 8, {1, 2, 3})),
                       file("reference_images", "", "")});
  // A count of 9 is capped at 4, so four pictures come back. The reference part with no file name
  // and no bytes is skipped rather than refused.
  ASSERT_EQ(r.status, 200) << r.body;
  const auto a = r.json();
  EXPECT_EQ(a["count"], 4);
  EXPECT_EQ(a["result_files"].size(), 4u);
  // Without a mask, each result has an empty masked URL and a null source entry, and no sources
  // are kept.
  EXPECT_EQ(a["masked_urls"], json({"", "", "", ""}));
  EXPECT_EQ(a["mask_sources"], json({nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(a["mask_no_change"], false);
  // Coins are answered as the string "8" here but stored as the number 8 in the history row.
  EXPECT_EQ(a["consume_coins"], "8");
  EXPECT_EQ(a["tool_name"], "AI生图");
  EXPECT_EQ(a["result_urls"][0], "/uploads/" + a["result_files"][0].get<std::string>());
  EXPECT_TRUE(sources().empty());
  // One history row covers the whole generation, not one row per picture.
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["tool"], "rh_ai_image");
  EXPECT_EQ(rows[0]["original_name"], "AI生图");
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["rh_coins"], 8);
  // result_files and params are stored as JSON text, so they are parsed back before comparing.
  EXPECT_EQ(json::parse(rows[0]["result_files"].get<std::string>()), a["result_files"]);
  const auto params = json::parse(rows[0]["params"].get<std::string>());
  EXPECT_EQ(params["ratio"], "5:7");
  EXPECT_EQ(params["count"], 4);
  EXPECT_EQ(params["mask"], false);
  EXPECT_EQ(params["preserve_ratio"], false);
  // The shared process state ends at done with 100 percent.
  EXPECT_EQ(states.copy_of("alice")->stage, "done");
  EXPECT_EQ(states.copy_of("alice")->percent, 100);
}

// A masked generation keeps copies of the main image and the mask in uploads and links each result
// to them. The composite routes can then rebuild the blend later.
TEST_F(RhAiImageRoutesTest, AMaskedGenerationKeepsItsSourcesAndCanBeRecomposited) {
  const auto r = masked_generation();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto a = r.json();
  const std::string raw = a["result_files"][0];
  ASSERT_TRUE(a["masked_files"][0].is_string());
  EXPECT_EQ(a["masked_urls"][0], "/uploads/" + a["masked_files"][0].get<std::string>());
  const auto main_name = a["mask_sources"][0]["main"].get<std::string>();
  // The kept main source gets the rh_ai_src_ prefix and a lowercase extension taken from
  // "main.JPG".
  EXPECT_TRUE(main_name.rfind("rh_ai_src_", 0) == 0 && main_name.ends_with(".jpg")) << main_name;
  // Exactly two sources are kept: the main image and the mask.
  EXPECT_EQ(sources().size(), 2u);
  // The green result differs from the red main image inside the mask, so the reported change must
  // exceed 6.0.
  EXPECT_GT(a["mask_changes"][0].get<double>(), 6.0);
  // The same source names go into the history row's params. ensure-mask-source is given those
  // names further down.
  EXPECT_EQ(json::parse(history()[0]["params"].get<std::string>())["mask_sources"], a["mask_sources"]);

  // The preview blends the raw result with a feather of 4 and yields an image without alpha, three
  // bands.
  const auto p = alice.post("/api/rh-ai-image/composite-preview").json({{"file", raw}, {"feather", 4}}).send();
  ASSERT_EQ(p.status, 200) << p.body;
  const auto preview = fx::decode(core::read_file(uploads() / p.json()["file"].get<std::string>()));
  EXPECT_EQ(preview.bands(), 3);
  EXPECT_EQ(p.json()["url"], "/uploads/" + p.json()["file"].get<std::string>());

  // Applying writes a new rh_ai_…_composed.png at the main image's 40×30 size, with an alpha band.
  const auto applied =
      alice.post("/api/rh-ai-image/composite-apply").json({{"file", raw}, {"direction", "both"}}).send();
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string composed = applied.json()["file"];
  EXPECT_TRUE(composed.rfind("rh_ai_", 0) == 0 && composed.ends_with("_composed.png")) << composed;
  EXPECT_EQ(applied.json()["width"], 40);
  EXPECT_EQ(applied.json()["height"], 30);
  EXPECT_EQ(fx::decode(core::read_file(uploads() / composed)).bands(), 4);
  // Inside the repainted square the result shows, outside the main image.
  const auto image = fx::decode(core::read_file(uploads() / composed));
  // Pixel (15, 15) lies inside the transparent square spanning 10 to 19, so the green channel is
  // high. Pixel (35, 2) lies outside it, so the red of the main image shows.
  EXPECT_GT(fx::pixel(image, 15, 15)[1], 100);
  EXPECT_GT(fx::pixel(image, 35, 2)[0], 150);

  // A result whose sidecar is gone is linked again from the history's names.
  fs::remove(imaging::rh_ai_image_mask_sidecar_path(storage::FileStore(uploads()), raw));
  EXPECT_EQ(alice.post("/api/rh-ai-image/composite-preview").json({{"file", raw}}).send().json()["code"],
            "NO_MASK_SOURCE");
  const auto sources_of = a["mask_sources"][0];
  // The main and mask names come from the generation's answer, the same names kept in history.
  const auto ensured = alice.post("/api/rh-ai-image/ensure-mask-source")
                           .json({{"file", raw}, {"main", sources_of["main"]}, {"mask", sources_of["mask"]}})
                           .send();
  EXPECT_EQ(ensured.status, 200) << ensured.body;
  EXPECT_EQ(alice.post("/api/rh-ai-image/composite-preview").json({{"file", raw}}).send().status, 200);
}

// Bad names are refused with 400 before any lookup. An existing result with no sources answers 404
// with the NO_MASK_SOURCE code.
TEST_F(RhAiImageRoutesTest, CompositeAndSourceRoutesRefuseBadNamesAndMissingSources) {
  struct Case {
    const char* path;
    json body;
    int status;
    const char* error;
  };
  // r.png exists but has no sidecar, so the 404 cases test missing sources rather than a missing
  // result.
  core::write_new_file(uploads() / "r.png", png(4, 4, {1, 1, 1}));
  // ensure-mask-source checks the main and mask names as well. m.png and k.png were never written,
  // hence its 404.
  const std::vector<Case> cases = {
      {"/api/rh-ai-image/composite-preview", {{"file", "../x.png"}}, 400, "文件名无效"},
      {"/api/rh-ai-image/composite-apply", {{"file", ".."}}, 400, "文件名无效"},
      {"/api/rh-ai-image/composite-preview", {{"file", "r.png"}}, 404, "这条结果缺少合成素材（主图或遮罩已被清理）"},
      {"/api/rh-ai-image/ensure-mask-source",
       {{"file", "r.png"}, {"main", "../m.png"}, {"mask", "k.png"}},
       400,
       "文件名无效"},
      {"/api/rh-ai-image/ensure-mask-source",
       {{"file", "r.png"}, {"main", "m.png"}, {"mask", "k.png"}},
       404,
       "这条结果的合成素材（主图或遮罩）已被清理"},
  };
  for (const auto& c : cases) {
    const auto r = alice.post(c.path).json(c.body).send();
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(r.json()["error"], c.error) << c.path;
    EXPECT_EQ(r.json()["success"], false) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.json()["code"], "NO_MASK_SOURCE");
    }
  }
}

// Tier 2K fits 3000×2000 to a long side of 2048. The short side in proportion would be 1365.33,
// and the route answers 1360.
TEST_F(RhAiImageRoutesTest, TargetSize) {
  const auto r =
      alice.post("/api/rh-ai-image/target-size").json({{"tier", "2K"}, {"width", 3000}, {"height", 2000}}).send();
  EXPECT_EQ(r.json(), json({{"success", true}, {"width", 2048}, {"height", 1360}}));
  // A zero dimension, a non-numeric one and a missing pair are all refused with the same message.
  for (const json& body :
       {json{{"width", 0}, {"height", 10}}, json{{"width", "abc"}, {"height", 10}}, json::object()}) {
    const auto bad = alice.post("/api/rh-ai-image/target-size").json(body).send();
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.json()["error"], "尺寸无效");
  }
}

// The first queued task succeeds and the second fails. With a count of 3, run one's picture is
// kept on disk and returned beside the error.
TEST_F(RhAiImageRoutesTest, AFailureInRunTwoAnswers502WithRunOneKept) {
  fake.queue_task(TaskScript{});
  TaskScript failing;
  failing.steps = {{"FAILED"}};
  failing.failure_message = "显存不足";
  fake.queue_task(failing);
  const auto r =
      generate(alice, {text("prompt", "p"), text("count", "3"), file("main_image", "m.png", png(8, 8, {1, 2, 3}))});
  // The answer is 502, and the fake's failure message is passed through unchanged as the error.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "显存不足");
  ASSERT_EQ(r.json()["result_files"].size(), 1u);
  EXPECT_TRUE(fs::exists(uploads() / r.json()["result_files"][0].get<std::string>()));
  // There is no mask, so no sources are kept even on failure.
  EXPECT_TRUE(sources().empty());
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  // The history row is still written, marked failed, with the error in its params.
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(json::parse(rows[0]["params"].get<std::string>())["error"], "显存不足");
  EXPECT_EQ(states.copy_of("alice")->stage, "failed");
  EXPECT_EQ(states.copy_of("alice")->message, "显存不足");
}

// The task stays RUNNING forever, and the hook cancels alice's process as soon as the follower
// polls the query endpoint. Only the cancel can end the wait.
TEST_F(RhAiImageRoutesTest, ACancelAnswers499AndABusyAccountIsRefused) {
  TaskScript endless;
  endless.steps = {{"RUNNING"}};
  fake.queue_task(endless);
  fake.on_request([&](const fakes::RunningHubRequest& req) {
    if (req.path == "/openapi/v2/query") jobs::request_process_cancel(states, "alice");
  });
  const auto r = generate(alice, {text("prompt", "p"), file("main_image", "m.png", png(8, 8, {1, 2, 3}))});
  EXPECT_EQ(r.status, 499);
  EXPECT_EQ(r.json()["canceled"], true);
  EXPECT_EQ(r.json()["error"], "用户取消");
  EXPECT_EQ(states.copy_of("alice")->stage, "canceled");
  EXPECT_TRUE(sources().empty());
  // Clears the hook, so later requests are not cancelled.
  fake.on_request({});

  // A state left in processing makes alice busy. The route must refuse with 409 and must not
  // overwrite that state.
  jobs::ProcessState running;
  running.stage = "processing";
  states.set("alice", running);
  const auto busy = generate(alice, {text("prompt", "p")});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["code"], "TASK_IN_PROGRESS");
  EXPECT_EQ(states.copy_of("alice")->stage, "processing");
}

TEST_F(RhAiImageRoutesTest, HistoryDeleteTouchesOnlyTheAccountsOwnGenerations) {
  ASSERT_EQ(generate(alice, {text("prompt", "p")}).status, 200);
  const auto id = history()[0]["id"].get<std::int64_t>();
  // Deleting by id is scoped to the account, so bob gets the same 404 as for a missing row.
  const auto foreign = bob.del("/api/rh-ai-image/history/" + std::to_string(id)).send();
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json()["error"], "记录不存在");
  EXPECT_EQ(alice.del("/api/rh-ai-image/history/" + std::to_string(id)).send().status, 200);
  EXPECT_TRUE(history().empty());
  // The second delete of the same id answers 404.
  EXPECT_EQ(alice.del("/api/rh-ai-image/history/" + std::to_string(id)).send().status, 404);
  // A client with no session gets 401, even on target-size, which needs no key.
  EXPECT_EQ(ApiClient(app).post("/api/rh-ai-image/target-size").json({{"width", 1}, {"height", 1}}).send().status, 401);
}

}  // namespace
}  // namespace lumidrel::api
