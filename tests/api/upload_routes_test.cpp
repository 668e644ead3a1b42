// The upload, rotation and serving routes on a real HTTP server in process:
// multipart bodies stream in over a socket, files stream back out.
#include "api/upload_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <set>

#include "api/frame/app.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"
#include "support/api_on_socket.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
namespace t = lumidrel::imaging::fixtures;
using json = nlohmann::json;
using vips::VImage;

// Registers the upload routes on a real socket server. Uploads go under a temp folder, and the
// save dialog is replaced by a lambda that records each proposed name and returns dialog_answer.
class UploadRoutes : public t::ImagingTest {
 protected:
  void SetUp() override {
    // dialog_answer is read each time the lambda runs, so a test may change the answer between
    // requests.
    register_upload_routes(api.app(), {uploads(), [this](const std::string& proposed) {
                                         dialog_proposals.push_back(proposed);
                                         return dialog_answer;
                                       }});
    api.serve();
  }
  void TearDown() override { api.stop(); }

  fs::path uploads() const { return dir.path() / "uploads"; }
  // Lists only the entries directly inside the uploads folder, without recursing. Before anything
  // is stored the folder may not exist, and the check returns an empty set instead of letting
  // directory_iterator throw.
  std::set<std::string> stored() const {
    std::set<std::string> out;
    if (!fs::exists(uploads())) return out;
    for (const auto& e : fs::directory_iterator(uploads())) out.insert(e.path().filename().string());
    return out;
  }
  // Creates the parent folders first, so a name such as "sub/a.png" lands in a subfolder of
  // uploads.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories((uploads() / name).parent_path());
    std::ofstream(uploads() / name, std::ios::binary) << bytes;
  }

  httplib::Result upload(const std::string& path, const httplib::MultipartFormDataItems& parts) {
    return api.client().Post(path.c_str(), signed_in, parts);
  }
  // extra is taken by value so the sign-in headers can be merged into it. Headers is a multimap,
  // so insert adds them beside any headers the test passed.
  httplib::Result get(const std::string& path, httplib::Headers extra = {}) {
    extra.insert(signed_in.begin(), signed_in.end());
    return api.client().Get(path.c_str(), extra);
  }
  httplib::Result rotate(const json& body) {
    return api.client().Post("/api/rotate_images", signed_in, body.dump(), "application/json");
  }

  lumidrel::testing::TempDir dir;
  // The save dialog of the direct download: what it answers, what it was shown.
  SaveDialogAnswer dialog_answer;
  std::vector<std::string> dialog_proposals;
  lumidrel::testing::ApiOnSocket api;
  // Requests sent through api.client() without these headers are treated as signed out and get 401
  // where the route requires sign-in.
  const httplib::Headers signed_in = lumidrel::testing::ApiOnSocket::signed_in_as("ann");
};

// A valid 30x20 solid-colour PNG of a few hundred bytes, used wherever any acceptable image will
// do.
std::string small_png() { return t::encode(t::solid(30, 20, {20, 90, 200}), ".png"); }

// Noise compresses badly, so half of the file is half of the picture.
std::string noise_png(int width, int height) {
  // gaussnoise yields float pixels, so they are cast to 8-bit before encoding. With mean 128 and
  // sigma 40, most values fall inside 0..255.
  return t::encode(VImage::gaussnoise(width, height, VImage::option()->set("sigma", 40.0)->set("mean", 128.0))
                       .cast(VIPS_FORMAT_UCHAR),
                   ".png");
}

TEST_F(UploadRoutes, StoresAnUploadUnderAFreshNameWithTheLowerCaseExtension) {
  const std::string png = small_png();
  // The client name is a Windows path with an upper-case extension. The record keeps only its last
  // component, "photo.PNG", while the stored name is 32 hex digits plus a lower-case ".png".
  auto res = upload("/api/upload", {{"file", png, "C:\\Users\\ann\\photo.PNG", "image/png"}});
  ASSERT_EQ(res->status, 200);
  json record = json::parse(res->body);
  const std::string name = record["filename"];
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}\\.png")));
  EXPECT_EQ(record, json({{"success", true},
                          {"filename", name},
                          {"original_name", "photo.PNG"},
                          {"size", png.size()},
                          {"width", 30},
                          {"height", 20},
                          {"url", "/uploads/" + name}}));
  // Exactly one file is stored, under the returned name, and serving it returns the uploaded bytes
  // unchanged.
  EXPECT_EQ(stored(), std::set<std::string>{name});

  auto served = get("/uploads/" + name);
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(served->body, png);
}

TEST_F(UploadRoutes, RefusalsLeaveNoFileBehind) {
  const std::string text = "this is not an image";
  struct Case {
    const char* client_name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", small_png(), "未选择文件"},
      {"  ", small_png(), "未选择文件"},
      {"no-dot", small_png(), "不支持的格式"},
      {"moving.gif", t::encode(t::solid(4, 4, {1, 2, 3}), ".gif"), "不支持的格式"},
      {"notes.jpg", text, "图片文件无效，请重新选择图片"},
      {"empty.png", "", "图片文件为空"},
      {"cut.png", noise_png(300, 200).substr(0, 30000), "图片文件无效，请重新选择图片"},
      {"wide.png", t::encode(t::solid(8000, 4001, {1, 2, 3}), ".png"), "图片分辨率（8000x4001）过大，请压缩后再上传"},
      // A few dozen bytes declaring a huge canvas: refused by its header.
      {"bomb.png", t::png_declaring(100000, 100000), "图片分辨率（100000x100000）过大，请压缩后再上传"},
  };
  // The cases run in order: blank and whitespace-only names count as no file; a name with no dot
  // and a real GIF are unsupported formats; text named .jpg and a noise PNG cut at 30000 bytes are
  // invalid images; an empty body is its own error; and 8000x4001 is over the resolution limit.
  // After each refusal the folder must still be empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_name);
    auto res = upload("/api/upload", {{"file", c.bytes, c.client_name, "application/octet-stream"}});
    ASSERT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body), json({{"error", c.message}}));
    EXPECT_EQ(stored(), std::set<std::string>{});
  }
  // A part under any field name but "file", and a raw body that is not multipart, both get the
  // same choose-a-file error.
  auto none = upload("/api/upload", {{"other", small_png(), "a.png", "image/png"}});
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(json::parse(none->body)["error"], "请选择文件");
  auto not_multipart =
      api.client().Post("/api/upload", signed_in, std::string(100000, 'x'), "application/octet-stream");
  EXPECT_EQ(not_multipart->status, 400);
  EXPECT_EQ(json::parse(not_multipart->body)["error"], "请选择文件");

  // 8000x4000 is accepted while 8000x4001 was refused, so the limit lies between these two sizes.
  // The empty content type shows that acceptance does not depend on the declared type.
  auto exact = upload("/api/upload", {{"file", t::encode(t::solid(8000, 4000, {1, 2, 3}), ".png"), "ok.png", ""}});
  ASSERT_EQ(exact->status, 200);
  EXPECT_EQ(json::parse(exact->body)["width"], 8000);
}

TEST_F(UploadRoutes, OversizedPngBecomesAJpegWithinTheLimit) {
  // Noise with a transparent left half, about 6 MB as PNG.
  VImage noise = VImage::gaussnoise(2100, 1500, VImage::option()->set("sigma", 40.0)->set("mean", 128.0));
  // Band 0 of xyz is the x coordinate, so pixels with x below 1050 (the left half) get alpha 0 and
  // the rest get 255.
  VImage alpha = (VImage::xyz(2100, 1500).extract_band(0) < 1050).ifthenelse(0, 255);
  // The three colour bands are scaled copies of the noise, so the channels differ. The sRGB
  // interpretation makes the four bands encode as colour with alpha.
  VImage rgba = VImage::bandjoin({noise, noise * 0.7, noise * 1.2, alpha})
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string png = t::encode(rgba, ".png");
  // 5'242'880 is 5 MiB (5 × 1024 × 1024). The PNG must be above it so that the route has to shrink
  // it.
  ASSERT_GT(png.size(), 5'242'880u);

  auto res = upload("/api/upload", {{"file", png, "big.png", "image/png"}});
  ASSERT_EQ(res->status, 200);
  json record = json::parse(res->body);
  const std::string name = record["filename"];
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}\\.jpg")));
  EXPECT_EQ(stored(), std::set<std::string>{name}) << "the PNG is gone";
  const auto size = fs::file_size(uploads() / name);
  EXPECT_EQ(record["size"], size);
  EXPECT_LE(size, 5'242'880u);
  VImage jpeg = VImage::new_from_file((uploads() / name).c_str()).copy_memory();
  EXPECT_EQ(record["width"], jpeg.width());
  EXPECT_EQ(record["height"], jpeg.height());
  // Point (100, 700) lies in the transparent left half. A first band above 240 there shows the
  // transparency was flattened onto white, not black.
  EXPECT_GT(jpeg.getpoint(100, 700)[0], 240) << "transparency on white";
}

TEST_F(UploadRoutes, BatchesReportEveryFileAndRefuseMoreThanTwenty) {
  // The three parts are a valid PNG, junk named .jpg, and PNG bytes named .webp. The junk alone is
  // skipped, and every part keeps its request position as index.
  auto res = upload(
      "/api/upload_batch",
      {{"files", small_png(), "a.png", ""}, {"files", "junk", "b.jpg", ""}, {"files", small_png(), "c.webp", ""}});
  ASSERT_EQ(res->status, 200);
  json body = json::parse(res->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["accepted"], 2);
  EXPECT_EQ(body["skipped"], 1);
  ASSERT_EQ(body["items"].size(), 3u);
  EXPECT_EQ(body["items"][0]["index"], 0);
  EXPECT_EQ(body["items"][2]["index"], 2);
  EXPECT_EQ(body["items"][2]["original_name"], "c.webp");
  EXPECT_EQ(
      body["items"][1],
      json({{"success", false}, {"index", 1}, {"original_name", "b.jpg"}, {"error", "图片文件无效，请重新选择图片"}}));
  EXPECT_EQ(stored().size(), 2u);

  httplib::MultipartFormDataItems many;
  // 21 parts, one over the limit, refuse the whole batch before any part is stored, with an empty
  // items list.
  for (int i = 0; i < 21; ++i) many.push_back({"files", small_png(), "p" + std::to_string(i) + ".png", ""});
  auto too_many = upload("/api/upload_batch", many);
  EXPECT_EQ(too_many->status, 400);
  EXPECT_EQ(json::parse(too_many->body),
            json({{"success", false}, {"error", "单次最多上传 20 张图片"}, {"items", json::array()}}));
  EXPECT_EQ(stored().size(), 2u) << "nothing of the 21 is stored";

  // A part under "file" instead of "files" counts as no files at all.
  auto none = upload("/api/upload_batch", {{"file", small_png(), "a.png", ""}});
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(json::parse(none->body), json({{"success", false}, {"error", "请选择文件"}, {"items", json::array()}}));

  // When no part is accepted, the batch still answers 200, but success is false.
  auto all_bad = upload("/api/upload_batch", {{"files", "x", "x.gif", ""}});
  ASSERT_EQ(all_bad->status, 200);
  EXPECT_EQ(json::parse(all_bad->body)["success"], false);
}

TEST_F(UploadRoutes, RotationAnswersTheCopiesOrWhyNot) {
  put("orig.png", t::encode(t::solid(40, 30, {1, 2, 3}), ".png"));
  put("res.jpg", t::encode(t::solid(80, 60, {1, 2, 3}), ".jpg"));
  // A 90-degree turn swaps width and height: the 40x30 original comes back 30 wide and 40 high,
  // and the 80x60 result comes back 60 wide.
  auto res = rotate({{"original_filename", "orig.png"}, {"result_filename", "res.jpg"}, {"degrees", 90}});
  ASSERT_EQ(res->status, 200);
  json body = json::parse(res->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["degrees"], 90);
  EXPECT_EQ(body["original"]["width"], 30);
  EXPECT_EQ(body["original"]["height"], 40);
  EXPECT_EQ(body["result"]["width"], 60);
  // The rotated original is saved as a new file, which is served under /uploads by the name in the
  // answer.
  const std::string copy = body["original"]["filename"];
  EXPECT_EQ(body["original"]["url"], "/uploads/" + copy);
  EXPECT_EQ(get("/uploads/" + copy)->status, 200);

  // Counted here so the end can check that none of the failing cases stored anything and the
  // original-only rotation stored exactly one file.
  const std::size_t files = stored().size();
  struct Case {
    json request;
    int status;
    json answer;
  } cases[] = {
      {{{"original_filename", "orig.png"}, {"result_filename", "gone.jpg"}, {"degrees", 90}},
       404,
       {{"success", false}, {"error", "图片文件不存在"}}},
      {{{"original_filename", "orig.png"}, {"degrees", "90"}}, 400, {{"success", false}, {"error", "旋转角度无效"}}},
      {{{"original_filename", "orig.png"}, {"degrees", 45}}, 400, {{"success", false}, {"error", "旋转角度无效"}}},
      {{{"degrees", 90}}, 400, {{"success", false}, {"error", "文件名不能为空"}}},
      {json::object(), 400, {{"success", false}, {"error", "请求数据无效"}}},
      {json::array({1}), 400, {{"success", false}, {"error", "请求数据无效"}}},
  };
  // A missing result file gives 404. A string "90" or a 45-degree angle is an invalid angle. A
  // missing original name is its own 400. An empty object or a JSON array is unreadable request
  // data. Every answer has success false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto r = rotate(c.request);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(json::parse(r->body), c.answer);
  }
  // An empty result name means no result.
  auto original_only = rotate({{"original_filename", "orig.png"}, {"result_filename", ""}, {"degrees", 180}});
  ASSERT_EQ(original_only->status, 200) << original_only->body;
  EXPECT_FALSE(json::parse(original_only->body).contains("result"));
  // Only the rotated original was added: the five refusals wrote nothing.
  EXPECT_EQ(stored().size(), files + 1);
}

// A body of nothing but nesting is refused as unreadable; following it
// level by level would run the request thread's stack out and end the server.
TEST_F(UploadRoutes, RotationRefusesADeeplyNestedBody) {
  put("orig.png", small_png());
  const std::size_t depth = 400000;
  // Apart from its depth the body is well-formed JSON, so the refusal must come from a nesting
  // limit, not a syntax error. The final GET shows the server still answers afterwards.
  const std::string body =
      R"({"original_filename":"orig.png","degrees":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto res = api.client().Post("/api/rotate_images", signed_in, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body), json({{"success", false}, {"error", "请求数据无效"}}));
  EXPECT_EQ(get("/uploads/orig.png")->status, 200);
}

TEST_F(UploadRoutes, ServesOnlyStoredFilesToSignedInUsers) {
  put("a.png", small_png());
  put("sub/a.png", small_png());  // stored nowhere the routes name: they take one path segment
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "secret.png") << "secret";
  // All four serving routes check sign-in before they look at the name, answering 401 with code
  // NO_LOGIN even for a file that exists.
  for (const char* path :
       {"/uploads/a.png", "/api/download/a.png", "/api/result/a.png", "/api/download_file?name=a.png"}) {
    SCOPED_TRACE(path);
    auto res = api.client().Get(path);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json::parse(res->body), json({{"error", "请先登录"}, {"code", "NO_LOGIN"}}));
  }
  // Missing names, dot-dot parts, encoded separators (%2F, %5C), absolute paths, a missing query
  // name and names inside a subfolder all get the same 404 body. No name reaches beyond the single
  // level of the uploads folder, and the answer does not tell these causes apart.
  for (const char* path : {"/uploads/missing.png", "/uploads/..%2Foutside%2Fsecret.png", "/uploads/%2E%2E",
                           "/api/download/..%5Coutside%5Csecret.png", "/api/result/../outside/secret.png",
                           "/api/result/%2Fetc%2Fpasswd", "/api/download_file?filename=../outside/secret.png",
                           "/api/download_file?path=%2Fetc%2Fpasswd", "/api/download_file", "/uploads/sub/a.png",
                           "/uploads/sub%2Fa.png", "/api/download/sub/a.png", "/api/download/sub%2Fa.png"}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(json::parse(res->body), json({{"error", "文件不存在"}}));
  }

  // /api/result answers the canonical path of the stored file as JSON instead of its bytes.
  auto result = get("/api/result/a.png");
  ASSERT_EQ(result->status, 200);
  EXPECT_EQ(json::parse(result->body),
            json({{"filepath", fs::canonical(uploads() / "a.png").string()}, {"filename", "a.png"}}));

  // The older form: a whole path of which only the last component counts.
  auto legacy = get("/api/download_file?path=" +
                    httplib::detail::encode_query_param((dir.path() / "elsewhere" / "a.png").string()));
  ASSERT_EQ(legacy->status, 200);
  EXPECT_EQ(legacy->body, small_png());
  // The header carries both the plain filename and the percent-encoded UTF-8 filename* form.
  EXPECT_EQ(legacy->get_header_value("Content-Disposition"), "attachment; filename=\"a.png\"; filename*=UTF-8''a.png");
  // rfind with start position 0 returns 0 only when the header begins with "attachment;".
  EXPECT_EQ(get("/api/download/a.png")->get_header_value("Content-Disposition").rfind("attachment;", 0), 0u);
}

TEST_F(UploadRoutes, DirectDownloadSavesWhereTheDialogSaysInTheChosenFormat) {
  // The fourth value is alpha 0, so the whole image is transparent blue.
  put("processed_1.png", t::encode(t::solid(6, 4, {0, 0, 255, 0}), ".png"));
  const fs::path target = dir.path() / "chosen" / "mine.jpg";

  // A refused or missing name never opens a dialog.
  for (const char* path : {"/api/direct_download/missing.png", "/api/direct_download/..%2Fdata.db",
                           "/api/direct_download/sub/processed_1.png"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path)->status, 404);
  }
  // Even the signed-out request is answered before any dialog opens, so dialog_proposals stays
  // empty.
  EXPECT_EQ(api.client().Get("/api/direct_download/processed_1.png")->status, 401);
  EXPECT_TRUE(dialog_proposals.empty());

  // A path in the answer saves the file there. With no path and an empty text, the save counts as
  // cancelled (200, success false). With no path and a non-empty text, it is a failure with 500.
  dialog_answer = {target, ""};
  auto saved =
      get("/api/direct_download/"
          "processed_1.png?format=jpeg&quality=80&name=%E7%8C%AB_%E8%B6%85%E6%B8%85%E6%94%BE%E5%A4%A7_4x.png");
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(json::parse(saved->body), json({{"success", true}, {"path", target.string()}}));
  EXPECT_EQ(dialog_proposals, std::vector<std::string>{"猫_超清放大_4x.jpg"});
  std::ifstream in(target, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto image = imaging::open_image(bytes);
  EXPECT_EQ(imaging::source_format(image), "JPEG");
  // Transparent blue flattened onto white leaves a first band near 255; flattening onto black
  // would leave it near 0.
  EXPECT_GT(image.getpoint(2, 2)[0], 250);  // transparent became white

  dialog_answer = {std::nullopt, ""};
  auto cancelled = get("/api/direct_download/processed_1.png");
  ASSERT_EQ(cancelled->status, 200);
  EXPECT_EQ(json::parse(cancelled->body), json({{"success", false}, {"error", "用户取消"}}));
  // Without a name query, the dialog is offered the stored file name.
  EXPECT_EQ(dialog_proposals.back(), "processed_1.png");

  dialog_answer = {std::nullopt, "no display"};
  auto failed = get("/api/direct_download/processed_1.png");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(json::parse(failed->body)["error"], "保存失败");

  // Formats other than the supported ones, here gif, are refused with 400.
  EXPECT_EQ(get("/api/direct_download/processed_1.png?format=gif")->status, 400);
}

TEST_F(UploadRoutes, AnswersConditionalAndRangeRequests) {
  std::string bytes(1000, '\0');
  // The bytes cycle through 0..250, so a slice taken at a wrong offset does not equal the expected
  // substring.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  put("data.webp", bytes);
  auto full = get("/uploads/data.webp");
  ASSERT_EQ(full->status, 200);
  EXPECT_EQ(full->body, bytes);
  EXPECT_EQ(full->get_header_value("Content-Type"), "image/webp");
  EXPECT_EQ(full->get_header_value("Accept-Ranges"), "bytes");
  const std::string etag = full->get_header_value("ETag");
  const std::string modified = full->get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty());

  EXPECT_EQ(get("/uploads/data.webp", {{"If-None-Match", etag}})->status, 304);
  // A list of tags that includes the weak W/ form of the current tag still matches, giving 304.
  EXPECT_EQ(get("/uploads/data.webp", {{"If-None-Match", "\"other\", W/" + etag}})->status, 304);
  EXPECT_EQ(get("/uploads/data.webp", {{"If-Modified-Since", modified}})->status, 304);
  EXPECT_EQ(get("/uploads/data.webp", {{"If-None-Match", "\"other\""}})->status, 200);

  struct Case {
    const char* range;
    int status;
    std::size_t first, length;
    const char* content_range;
  } cases[] = {
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"}, {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},  {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},       {"bytes=0-1,5-6", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = get("/uploads/data.webp", {{"Range", c.range}});
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(res->body, bytes.substr(c.first, c.length));
    }
  }
  // If-Range: the range only for the version the client has.
  EXPECT_EQ(get("/uploads/data.webp", {{"Range", "bytes=0-9"}, {"If-Range", etag}})->status, 206);
  // An If-Range tag that differs from the current one drops the range and sends all 1000 bytes
  // with 200.
  auto stale = get("/uploads/data.webp", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body.size(), 1000u);
  // A range on a failing request leaves the error body whole.
  auto missing = get("/uploads/none.png", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"], "文件不存在");
}

}  // namespace
}  // namespace lumidrel::api
