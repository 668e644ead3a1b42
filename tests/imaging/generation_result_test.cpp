// Validation of image-generation results, on bytes in memory and on a file
// on disk alike: one table of answers the service might give.
#include "imaging/generation_result.hpp"

#include <fstream>

#include "imaging/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging {
namespace {

namespace t = fixtures;

class GenerationResult : public t::ImagingTest {};

struct ResultCase {
  const char* what;
  std::string bytes;
  const char* declared;
  // Either the refusal or the accepted extension and content type.
  const char* error;
  const char* extension;
  const char* content_type;
};

std::vector<ResultCase> result_cases() {
  const auto picture = t::solid(40, 30, {200, 40, 10});
  const std::string png = t::encode(picture, ".png");
  const std::string jpeg = t::encode(picture, ".jpg");
  const std::string webp = t::encode(picture, ".webp");
  const std::string gif = t::encode(picture, ".gif");
  return {
      {"png as declared", png, "image/png", nullptr, "png", "image/png"},
      {"jpeg under its other name", jpeg, "image/jpg", nullptr, "jpg", "image/jpg"},
      {"declared with parameters", jpeg, " Image/JPEG; q=1", nullptr, "jpg", "image/jpeg"},
      {"webp as declared", webp, "image/webp", nullptr, "webp", "image/webp"},
      {"octet-stream keeps its type", png, "application/octet-stream", nullptr, "png", "application/octet-stream"},
      {"nothing declared", webp, "", nullptr, "webp", "image/webp"},
      // A type a browser would act on never travels on with the bytes.
      {"html declared", png, "text/html", nullptr, "png", "image/png"},
      {"webp declared as png", webp, "image/png", "管理端返回的图片格式与声明不一致", nullptr, nullptr},
      {"gif declared as png", gif, "image/png", "管理端返回的图片格式与声明不一致", nullptr, nullptr},
      {"gif without a declaration", gif, "application/octet-stream", "管理端返回的图片格式不支持", nullptr, nullptr},
      {"empty", "", "image/png", "管理端返回的图片无效", nullptr, nullptr},
      {"not an image", "<html>busy</html>", "image/png", "管理端返回的图片无效", nullptr, nullptr},
      {"cut short", png.substr(0, png.size() / 2), "image/png", "管理端返回的图片无效", nullptr, nullptr},
      // The limit is read from the header: one pixel over it is refused as
      // too large, while exactly the limit passes the header and is then
      // found to hold no picture.
      {"one pixel over the limit", t::png_declaring(57041, 561), "image/png", "管理端返回的图片尺寸超出限制", nullptr,
       nullptr},
      {"exactly the limit", t::png_declaring(8000, 4000), "image/png", "管理端返回的图片无效", nullptr, nullptr},
      {"a huge canvas", t::png_declaring(1000000, 1000000), "image/png", "管理端返回的图片尺寸超出限制", nullptr,
       nullptr},
  };
}

void expect_outcome(const ResultCase& c, const std::function<ValidatedResult()>& validate) {
  if (c.error) {
    try {
      validate();
      ADD_FAILURE() << "accepted";
    } catch (const core::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    return;
  }
  const ValidatedResult result = validate();
  EXPECT_EQ(result.extension, c.extension);
  EXPECT_EQ(result.content_type, c.content_type);
}

TEST_F(GenerationResult, JudgesBytesInMemory) {
  for (const auto& c : result_cases()) {
    SCOPED_TRACE(c.what);
    expect_outcome(c, [&c] { return validate_image_generation_result(std::string_view(c.bytes), c.declared); });
  }
  try {
    validate_image_generation_result(std::nullopt, "image/png");
    ADD_FAILURE() << "accepted";
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "管理端返回的结果不是图片");
  }
}

TEST_F(GenerationResult, JudgesAFileOnDiskTheSameWay) {
  lumidrel::testing::TempDir dir;
  int n = 0;
  for (const auto& c : result_cases()) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / ("result-" + std::to_string(n++));
    std::ofstream(path, std::ios::binary) << c.bytes;
    expect_outcome(c, [&] { return validate_image_generation_result_file(path, c.declared); });
  }
  for (const auto& missing : {dir.path() / "none", dir.path()}) {
    try {
      validate_image_generation_result_file(missing, "image/png");
      ADD_FAILURE() << "accepted " << missing;
    } catch (const core::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "管理端返回的结果不是图片");
    }
  }
}

}  // namespace
}  // namespace lumidrel::imaging
