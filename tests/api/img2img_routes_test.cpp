// The image workspace's local routes on a real HTTP server in process: the
// result store, main-image preparation, result cropping, uploaded results
// and the history.
#include "api/img2img_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <set>

#include "api/frame/app.hpp"
#include "core/crypto.hpp"
#include "imaging/image_fixtures.hpp"
#include "storage/database.hpp"
#include "support/api_on_socket.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
namespace t = lumidrel::imaging::fixtures;
using json = nlohmann::json;

class Img2ImgRoutes : public t::ImagingTest {
 protected:
  // The rate-limit hook is installed before the routes are registered and the server starts. Each
  // call records the limiter's name and budget. Returning an empty optional lets the request
  // through, and returning a value refuses it.
  void SetUp() override {
    db.init_db();
    api.app().set_rate_limit_check(
        [this](const std::string& limiter, int budget, const std::string&) -> std::optional<int> {
          std::lock_guard lock(limited_mu);
          limited.push_back(limiter);
          budgets.push_back(budget);
          return refuse_all ? std::optional<int>(7) : std::nullopt;
        });
    register_img2img_routes(api.app(), {uploads(), db, generation});
    api.serve();
    // Every test starts signed in as "ann"; `as` switches account mid-test.
    as("ann");
  }
  // Stops the in-process server so that no handler is still running against the fixture's members
  // when they are destroyed.
  void TearDown() override { api.stop(); }

  // Replaces the headers that `get`, `del` and the post helpers attach, so later requests run as
  // the other account.
  void as(const std::string& account) { signed_in = lumidrel::testing::ApiOnSocket::signed_in_as(account); }
  fs::path uploads() const { return dir.path() / "uploads"; }
  // A missing folder yields an empty set. This lets "nothing stored" checks pass before the
  // uploads folder has been created.
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  // Creates the uploads folder first, since no route has to have made it yet.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(uploads());
    std::ofstream(uploads() / name, std::ios::binary) << bytes;
  }

  // `extra` is taken by value, so the sign-in headers are merged into a copy next to
  // caller-supplied ones such as If-None-Match.
  httplib::Result get(const std::string& path, httplib::Headers extra = {}) {
    extra.insert(signed_in.begin(), signed_in.end());
    return api.client().Get(path.c_str(), extra);
  }
  httplib::Result del(const std::string& path) { return api.client().Delete(path.c_str(), signed_in); }
  httplib::Result post_json(const std::string& path, const json& body) {
    return api.client().Post(path.c_str(), signed_in, body.dump(), "application/json");
  }
  httplib::Result post_raw(const std::string& path, const std::string& bytes) {
    return api.client().Post(path.c_str(), signed_in, bytes, "application/octet-stream");
  }
  // Always targets materialize-result. Each item is a field name, content, filename and declared
  // content type.
  httplib::Result post_parts(const httplib::MultipartFormDataItems& parts) {
    return api.client().Post("/api/img2img/materialize-result", signed_in, parts);
  }

  // Members are built in declaration order, so `dir` must come before `db`, `audit` and everything
  // else that takes its path. Each test gets a fresh folder and database.
  lumidrel::testing::TempDir dir;
  storage::Database db{dir.path() / "data.db"};
  // No administration server: the local routes never reach the service.
  storage::AuditLog audit{dir.path(), db};
  // A default address. No test route reaches the administration service, so this is never dialled.
  config::AdminAddress no_address;
  admin_client::AdminClient admin{no_address, config::Timings{}, db, audit};
  admin_client::ImageGenerationClient generation{admin, config::Timings{}};
  lumidrel::testing::ApiOnSocket api;
  httplib::Headers signed_in;
  // Guards `limited` and `budgets`, which the rate-limit hook fills from the server's handler
  // threads while the test thread reads them.
  std::mutex limited_mu;
  std::vector<std::string> limited;
  std::vector<int> budgets;
  // When true, the hook refuses every limited request, so a limited route answers 429 instead of
  // reaching its handler.
  bool refuse_all = false;
};

// Parses the response body as JSON. It dereferences `res`, so a failed request must be caught with
// ASSERT first, and a non-JSON body throws.
json body_of(const httplib::Result& res) { return json::parse(res->body); }
// The exact three-key error body the routes send. EXPECT_EQ compares whole objects, so any extra
// or missing key fails.
json refusal(const std::string& error, const std::string& code) {
  return {{"success", false}, {"error", error}, {"code", code}};
}

// The halves split at width / 2, with the right half taking the remainder. For 200x100, columns 0
// to 99 are red and 100 to 199 are blue; for a width of 5, the split is 2 + 3.
std::string photo_png(int width, int height) {
  // Left half red, right half blue: crops and placements show in the pixels.
  vips::VImage left = t::solid(width / 2, height, {220, 10, 10});
  vips::VImage right = t::solid(width - width / 2, height, {10, 10, 220});
  return t::encode(left.insert(right, width / 2, 0, vips::VImage::option()->set("expand", true)), ".png");
}

TEST_F(Img2ImgRoutes, EveryRouteNeedsASignedInUserAndTheImageRoutesALimitOfTheirOwn) {
  put("img2img-a.png", photo_png(4, 4));
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/img2img/local-results/img2img-a.png"},
      {"DELETE", "/api/img2img/local-results/img2img-a.png"},
      {"POST", "/api/img2img/prepare-main"},
      {"POST", "/api/img2img/crop-result?box=0,0,1,1"},
      {"POST", "/api/img2img/materialize-result"},
      {"GET", "/api/img2img/history"},
      {"POST", "/api/img2img/history"},
      {"DELETE", "/api/img2img/history"},
      {"DELETE", "/api/img2img/history/r1"},
  };
  // No headers at all. Every route, including the DELETE of an existing file, must stop at the
  // login check with 401 NO_LOGIN.
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto res = api.client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(body_of(res)["code"], "NO_LOGIN");
  }
  EXPECT_TRUE(fs::exists(uploads() / "img2img-a.png"));
  EXPECT_TRUE(limited.empty());  // the login guard comes first

  // Now signed in but with every limiter refusing. Only the three image routes consult the limiter
  // and answer 429; the result and history routes proceed as normal.
  refuse_all = true;
  for (const auto& [method, path] : routes) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = signed_in;
    auto res = api.client().send(req);
    ASSERT_TRUE(res);
    // Classifies a route as an image route by substring, matching the three POST routes that
    // decode or encode pictures.
    const bool image_route = path.find("prepare-main") != std::string::npos ||
                             path.find("crop-result") != std::string::npos ||
                             path.find("materialize-result") != std::string::npos;
    EXPECT_EQ(res->status == 429, image_route) << method << " " << path << " answered " << res->status;
  }
  // Not the pool of picture uploads and rotations: a four-picture generation
  // with "keep ratio" spends nine calls (prepare, then crop and store each
  // result), and two of them in a row must fit beside a full upload budget.
  EXPECT_EQ(limited, std::vector<std::string>(3, "img2img"));
  // 2 * (1 + 2 * 4) = 18, so every budget the routes ask for must be at least 18.
  for (int budget : budgets) EXPECT_GE(budget, 2 * (1 + 2 * 4));
}

// Each escaping or odd name must look exactly like a missing file: 404 with RESULT_NOT_FOUND for
// both GET and DELETE. The names include encoded slashes, a ".." walk out of a subfolder, a
// drive-style backslash name and the thumbnail folder itself.
TEST_F(Img2ImgRoutes, LocalResultsStayInsideTheUploadsFolder) {
  put("img2img-a.png", photo_png(4, 4));
  // Sits one level above uploads. It must still exist after every DELETE attempt.
  std::ofstream(dir.path() / "data-outside.png") << "secret";
  fs::create_directories(uploads() / ".thumbnails");
  for (const std::string name : {"../data-outside.png", "..%2Fdata-outside.png", "%2Fetc%2Fpasswd",
                                 "sub/../../data-outside.png", "missing.png", ".thumbnails", "C:%5Cx.png"}) {
    SCOPED_TRACE(name);
    for (const std::string method : {"GET", "DELETE"}) {
      httplib::Request req;
      req.method = method;
      req.path = "/api/img2img/local-results/" + name;
      req.headers = signed_in;
      auto res = api.client().send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404) << method;
      EXPECT_EQ(body_of(res), refusal("结果文件不存在", "RESULT_NOT_FOUND")) << method;
    }
  }
  // The thumbnail folder is inside uploads but is refused as a result, so the DELETE above must
  // not remove it.
  EXPECT_TRUE(fs::exists(dir.path() / "data-outside.png"));
  EXPECT_TRUE(fs::exists(uploads() / ".thumbnails"));
}

// The content type comes from the file name, not from the bytes: each case stores the same PNG
// bytes. ".JPG" shows that the extension match ignores case.
TEST_F(Img2ImgRoutes, ServesResultsWithTheirTypeAValidatorAndFiveMinutesOfCache) {
  const std::string png = photo_png(4, 4);
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"img2img-a.png", "image/png"},
               {"img2img-b.JPG", "image/jpeg"},
               {"c.jpeg", "image/jpeg"},
               {"d.webp", "image/webp"},
               {"e.bmp", "image/bmp"},
               // A stored file is never answered as a page, whatever its name.
               {"f.html", "application/octet-stream"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, png);
    auto res = get(std::string("/api/img2img/local-results/") + c.name);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=300");
    EXPECT_EQ(res->body, png);
    // Sending back the ETag from the first answer as If-None-Match must yield 304 rather than the
    // bytes again.
    auto again =
        get(std::string("/api/img2img/local-results/") + c.name, {{"If-None-Match", res->get_header_value("ETag")}});
    EXPECT_EQ(again->status, 304);
  }
}

// The 640x320 source gives a 160x80 JPEG preview, so the 2:1 shape is kept. The preview is written
// once into the hidden .thumbnails folder.
TEST_F(Img2ImgRoutes, ThumbnailsAreServedAndGoWithTheirResult) {
  put("img2img-a.png", photo_png(640, 320));
  // "%20Yes%20" decodes to " Yes ", so a padded, capitalised yes counts as a true flag.
  auto thumb = get("/api/img2img/local-results/img2img-a.png?thumb=%20Yes%20");
  ASSERT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb->get_header_value("Cache-Control"), "private, max-age=300");
  const auto preview = t::decode(thumb->body);
  EXPECT_EQ(preview.width(), 160);
  EXPECT_EQ(preview.height(), 80);
  ASSERT_EQ(names_in(uploads() / ".thumbnails").size(), 1u);

  // A flag that is not true, or a file with no preview, gets the file itself.
  EXPECT_EQ(get("/api/img2img/local-results/img2img-a.png?thumb=0")->get_header_value("Content-Type"), "image/png");
  // Bytes that do not decode as an image get no preview. The thumb request still answers 200 with
  // the raw file instead of an error.
  put("notes.png", "not an image");
  auto fallback = get("/api/img2img/local-results/notes.png?thumb=1");
  ASSERT_EQ(fallback->status, 200);
  EXPECT_EQ(fallback->body, "not an image");

  // Deleting a result also removes its cached preview, leaving .thumbnails empty. A second DELETE
  // or a preview request then finds nothing and answers 404.
  auto removed = del("/api/img2img/local-results/img2img-a.png");
  ASSERT_EQ(removed->status, 200);
  EXPECT_EQ(body_of(removed), json({{"success", true}, {"filename", "img2img-a.png"}}));
  EXPECT_FALSE(fs::exists(uploads() / "img2img-a.png"));
  EXPECT_EQ(names_in(uploads() / ".thumbnails"), std::set<std::string>{});
  auto gone = get("/api/img2img/local-results/img2img-a.png?thumb=1");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(body_of(gone), refusal("结果文件不存在", "RESULT_NOT_FOUND"));
  EXPECT_EQ(del("/api/img2img/local-results/img2img-a.png")->status, 404);
}

TEST_F(Img2ImgRoutes, PrepareMainPlacesTheImageAndItsMaskOnACanvas) {
  // 3:1 onto a 2k canvas: the padded choice is 2544x848, exactly 3:1.
  const std::string main = photo_png(600, 200);
  // A fully transparent 60x20 mask on a 600x200 main image, at the same 3:1 shape, so it scales
  // onto the canvas with the picture.
  const std::string mask = t::encode(t::solid(60, 20, {255, 255, 255, 0}), ".png");
  auto res = post_json("/api/img2img/prepare-main", {{"main_b64", core::base64_encode(main)},
                                                     {"mask_b64", core::base64_encode(mask)},
                                                     {"ratio", "3:1"},
                                                     {"resolution", "2k"}});
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = body_of(res);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["canvas_size"], "2544x848");
  EXPECT_EQ(body["canvas_ratio"], "3:1");
  // With the 3:1 image on a 3:1 canvas, the reported crop box is the whole unit square.
  EXPECT_EQ(body["crop_box"], json::array({0.0, 0.0, 1.0, 1.0}));
  const auto canvas = t::decode(core::base64_decode(body["prepared_b64"].get<std::string>()));
  EXPECT_EQ(canvas.width(), 2544);
  EXPECT_EQ(canvas.height(), 848);
  const auto reflowed = t::decode(core::base64_decode(body["mask_b64"].get<std::string>()));
  EXPECT_EQ(reflowed.width(), 2544);
  // The canvas centre is 2544 / 2 = 1272, 848 / 2 = 424.
  EXPECT_EQ(t::pixel(reflowed, 1272, 424)[3], 0);  // the user's mask, moved along

  // 21:9 goes onto the 2464x1056 canvas, whose ratio in lowest terms is 7:3;
  // without a mask the automatic one comes back, kept in the middle.
  auto wide =
      post_json("/api/img2img/prepare-main",
                {{"main_b64", core::base64_encode(photo_png(2100, 900))}, {"ratio", "21:9"}, {"resolution", "2k"}});
  ASSERT_EQ(wide->status, 200) << wide->body;
  EXPECT_EQ(body_of(wide)["canvas_size"], "2464x1056");
  EXPECT_EQ(body_of(wide)["canvas_ratio"], "7:3");
  const auto automatic = t::decode(core::base64_decode(body_of(wide)["mask_b64"].get<std::string>()));
  // The centre of 2464x1056 is 1232, 528. Alpha 255 there is the automatic mask's middle.
  EXPECT_EQ(t::pixel(automatic, 1232, 528)[3], 255);
  // Preparation answers entirely in the response body, so the uploads folder is never created.
  EXPECT_TRUE(names_in(uploads()).empty());  // nothing is stored
}

// Cases with a null answer only require 400, an INVALID_IMAGE or INVALID_MASK code and a non-empty
// message. Cases with an answer must match it exactly.
TEST_F(Img2ImgRoutes, PrepareMainRefusesWhatItCannotUse) {
  const std::string main64 = core::base64_encode(photo_png(60, 40));
  struct Case {
    const char* what;
    json body;
    json answer;
  } cases[] = {
      {"no object", json::array({1}), refusal("请求数据无效", "INVALID_REQUEST")},
      {"no main image", {{"ratio", "1:1"}}, refusal("缺少主图", "INVALID_REQUEST")},
      {"empty main image", {{"main_b64", ""}}, refusal("缺少主图", "INVALID_REQUEST")},
      {"outside the alphabet", {{"main_b64", "iVBORw0K*GgoAAAA"}}, refusal("主图数据无效", "INVALID_REQUEST")},
      {"a data address", {{"main_b64", "data:image/png;base64," + main64}}, refusal("主图数据无效", "INVALID_REQUEST")},
      {"unpadded", {{"main_b64", main64.substr(0, main64.find('='))}}, refusal("主图数据无效", "INVALID_REQUEST")},
      {"bad mask", {{"main_b64", main64}, {"mask_b64", "%%%%"}}, refusal("遮罩数据无效", "INVALID_REQUEST")},
      {"not an image", {{"main_b64", core::base64_encode("hello")}, {"ratio", "1:1"}, {"resolution", "2k"}}, nullptr},
      {"mask not an image",
       {{"main_b64", main64}, {"mask_b64", core::base64_encode("hello")}, {"ratio", "3:2"}, {"resolution", "2k"}},
       nullptr},
      // A few dozen bytes whose header claims ten billion pixels: refused by
      // the header, never allocated.
      {"huge canvas",
       {{"main_b64", core::base64_encode(t::png_declaring(100000, 100000))}, {"ratio", "1:1"}, {"resolution", "2k"}},
       refusal("图片分辨率过大（100000x100000）", "INVALID_IMAGE")},
      {"beyond 3:1",
       {{"main_b64", core::base64_encode(photo_png(400, 100))}, {"ratio", "1:1"}, {"resolution", "2k"}},
       refusal("原图比例的长边与短边不能超过 3:1", "INVALID_IMAGE")},
  };
  // Each case is checked as a 400. The base64 cases show the decoder is strict: no data-URL
  // prefix, no characters outside the alphabet and no missing padding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post_json("/api/img2img/prepare-main", c.body);
    ASSERT_EQ(res->status, 400);
    const json body = body_of(res);
    if (!c.answer.is_null()) {
      EXPECT_EQ(body, c.answer);
    } else {
      EXPECT_EQ(body["success"], false);
      EXPECT_TRUE(body["code"] == "INVALID_IMAGE" || body["code"] == "INVALID_MASK") << body;
      EXPECT_FALSE(body["error"].get<std::string>().empty());
    }
  }
  // Pins the mask case from the table to INVALID_MASK specifically, since the table accepts either
  // code for it.
  auto mask_failure = post_json(
      "/api/img2img/prepare-main",
      {{"main_b64", main64}, {"mask_b64", core::base64_encode("hello")}, {"ratio", "3:2"}, {"resolution", "2k"}});
  EXPECT_EQ(body_of(mask_failure)["code"], "INVALID_MASK");
  // A form-encoded body gets the same refusal as a JSON body that is not an object.
  auto form =
      api.client().Post("/api/img2img/prepare-main", signed_in, "main_b64=x", "application/x-www-form-urlencoded");
  EXPECT_EQ(body_of(form), refusal("请求数据无效", "INVALID_REQUEST"));
}

// Boxes are four comma-separated fractions of width and height, given as left, top, right and
// bottom in the query.
TEST_F(Img2ImgRoutes, CropResultCutsTheBoxOrRefusesIt) {
  const std::string png = photo_png(200, 100);
  auto whole = post_raw("/api/img2img/crop-result?box=0,0,1,1", png);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "image/png");
  const auto all = t::decode(whole->body);
  EXPECT_EQ(all.width(), 200);
  EXPECT_EQ(all.height(), 100);

  // Padding around numbers, "+1" and "1e0" all parse. The left edge at 0.5 of 200 pixels leaves a
  // 100-pixel crop starting on the blue half.
  auto right = post_raw("/api/img2img/crop-result?box=%200.5%20,0,+1,1e0", png);
  ASSERT_EQ(right->status, 200) << right->body;
  const auto half = t::decode(right->body);
  EXPECT_EQ(half.width(), 100);
  EXPECT_GT(t::pixel(half, 0, 50)[2], 200);  // blue: the right half

  // An empty box hands the bytes back as they came.
  const std::string jpeg = t::encode(t::solid(20, 10, {1, 2, 3}), ".jpg");
  auto empty = post_raw("/api/img2img/crop-result?box=0.5,0,0.5,1", jpeg);
  EXPECT_EQ(empty->body, jpeg);
  // The answer is labelled image/png even though the bytes handed back are the original JPEG.
  EXPECT_EQ(empty->get_header_value("Content-Type"), "image/png");

  // Refused boxes include wrong counts, a non-number, nan, inf, an empty value and the wrong
  // separator. All get the same refusal.
  for (const std::string box : {"0,0,1", "0,0,1,1,1", "a,0,1,1", "0,0,1,nan", "0,0,inf,1", "", "0;0;1;1"}) {
    SCOPED_TRACE(box);
    auto res = post_raw("/api/img2img/crop-result?box=" + box, png);
    ASSERT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res), refusal("裁切框无效", "INVALID_REQUEST"));
  }
  // An empty body is refused before the box is used.
  EXPECT_EQ(body_of(post_raw("/api/img2img/crop-result?box=0,0,1,1", "")), refusal("缺少图片数据", "INVALID_REQUEST"));
  auto broken = post_raw("/api/img2img/crop-result?box=0,0,1,1", "not an image");
  EXPECT_EQ(broken->status, 400);
  // Bytes that do not decode get their own code, separate from a bad box.
  EXPECT_EQ(body_of(broken)["code"], "INVALID_PROVIDER_RESULT");
}

TEST_F(Img2ImgRoutes, MaterializeKeepsAValidResultUnderItsDetectedExtension) {
  const std::string png = photo_png(30, 20);
  // The part's filename "result" has no extension and its type says nothing. The stored extension
  // comes from the detected PNG content.
  auto res = post_parts({{"file", png, "result", "application/octet-stream"}});
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = body_of(res);
  const std::string name = body["filename"];
  // 32 lowercase hex digits between the "img2img-" prefix and the detected extension.
  EXPECT_TRUE(std::regex_match(name, std::regex("img2img-[0-9a-f]{32}\\.png"))) << name;
  // `content_type` echoes the type the part declared, not the detected one.
  EXPECT_EQ(body, json({{"success", true},
                        {"filename", name},
                        {"url", "/uploads/" + name},
                        {"content_type", "application/octet-stream"}}));
  EXPECT_EQ(names_in(uploads()), std::set<std::string>{name});  // no temporary file left
  auto served = get("/api/img2img/local-results/" + name);
  EXPECT_EQ(served->body, png);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
}

// Every refusal must leave the uploads folder empty, including temporary files.
TEST_F(Img2ImgRoutes, MaterializeRefusalsLeaveNothingBehind) {
  const std::string webp = t::encode(t::solid(30, 20, {1, 2, 3}), ".webp");
  struct Case {
    const char* what;
    httplib::MultipartFormDataItems parts;
    json answer;
  } cases[] = {
      {"declared png, webp inside",
       {{"file", webp, "r.png", "image/png"}},
       refusal("管理端返回的图片格式与声明不一致", "INVALID_RESULT")},
      {"one pixel over the limit",
       {{"file", t::png_declaring(57041, 561), "r.png", "image/png"}},
       refusal("管理端返回的图片尺寸超出限制", "INVALID_RESULT")},
      {"empty", {{"file", "", "r.png", "image/png"}}, refusal("管理端返回的图片无效", "INVALID_RESULT")},
      {"no file part", {{"other", webp, "r.webp", "image/webp"}}, refusal("请选择结果图片", "INVALID_RESULT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post_parts(c.parts);
    ASSERT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res), c.answer);
    EXPECT_EQ(names_in(uploads()), std::set<std::string>{});
  }
  // A raw body with no multipart file part gets the same refusal as a form missing its "file"
  // field.
  auto raw = post_raw("/api/img2img/materialize-result", webp);
  EXPECT_EQ(body_of(raw), refusal("请选择结果图片", "INVALID_RESULT"));
}

TEST_F(Img2ImgRoutes, HistoryIsKeptPerAccountAndARepeatKeepsWhatItDoesNotRepeat) {
  // The request id " r1 " is stored trimmed as "r1". The 4100-character prompt is cut to 4000. The
  // text "3" becomes the count 3, and "no" becomes preserve_ratio 1.
  auto first = post_json("/api/img2img/history", {{"request_id", " r1 "},
                                                  {"prompt", std::string(4100, 'p')},
                                                  {"model", "m"},
                                                  {"count", "3"},
                                                  {"preserve_ratio", "no"},
                                                  {"status", "queued"}});
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(body_of(first), json({{"success", true}}));
  // Back-dates the row so the check below can see that a repeated request id refreshes updated_at.
  db.get_db().run("UPDATE img2img_history SET updated_at = '2000-01-01 00:00:00'");
  // A second post for "r1" updates that row rather than adding one. The unusable count "many"
  // leaves 3 in place, and elapsed_ms 5123.9 is truncated to 5123.
  ASSERT_EQ(post_json("/api/img2img/history",
                      {{"request_id", "r1"}, {"status", "completed"}, {"elapsed_ms", 5123.9}, {"count", "many"}})
                ->status,
            200);
  {
    auto st = db.get_db().query("SELECT updated_at FROM img2img_history");
    ASSERT_TRUE(st.step());
    EXPECT_NE(st.text("updated_at"), "2000-01-01 00:00:00");
  }
  // A negative count is stored as 1 and a negative elapsed time as 0.
  ASSERT_EQ(post_json("/api/img2img/history", {{"request_id", "r2"}, {"count", -4}, {"elapsed_ms", -3}})->status, 200);

  auto listed = get("/api/img2img/history");
  ASSERT_EQ(listed->status, 200);
  const json jobs = body_of(listed)["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // "r2", posted last, lists first.
  EXPECT_EQ(jobs[0]["request_id"], "r2");
  EXPECT_EQ(jobs[0]["count"], 1);
  EXPECT_EQ(jobs[0]["elapsed_ms"], 0);
  const json& r1 = jobs[1];
  EXPECT_EQ(r1["prompt"], std::string(4000, 'p'));
  EXPECT_EQ(r1["model"], "m");
  EXPECT_EQ(r1["count"], 3);
  EXPECT_EQ(r1["preserve_ratio"], 1);  // a non-empty text is true
  EXPECT_EQ(r1["status"], "completed");
  EXPECT_EQ(r1["elapsed_ms"], 5123);

  // History is per account. "bob" sees no jobs, and deleting ann's "r1" as bob removes nothing yet
  // still reports success.
  as("bob");
  EXPECT_EQ(body_of(get("/api/img2img/history"))["jobs"], json::array());
  EXPECT_EQ(body_of(del("/api/img2img/history/r1")), json({{"success", true}, {"removed", 0}}));
  as("ann");
  // An unknown id is not an error; it reports success with zero rows removed.
  EXPECT_EQ(body_of(del("/api/img2img/history/unknown")), json({{"success", true}, {"removed", 0}}));
  EXPECT_EQ(body_of(del("/api/img2img/history/r1")), json({{"success", true}, {"removed", 1}}));
  // Clearing all history removes the one remaining row, "r2".
  EXPECT_EQ(body_of(del("/api/img2img/history")), json({{"success", true}, {"removed", 1}}));

  // A non-object body, a blank request id after trimming, and a missing request id are each
  // refused as INVALID_REQUEST.
  for (const json& bad : {json::array(), json({{"request_id", "  "}}), json({{"prompt", "x"}})}) {
    auto res = post_json("/api/img2img/history", bad);
    ASSERT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["code"], "INVALID_REQUEST");
  }
  EXPECT_EQ(body_of(post_json("/api/img2img/history", {{"prompt", "x"}}))["error"], "缺少 request_id");
}

}  // namespace
}  // namespace lumidrel::api
