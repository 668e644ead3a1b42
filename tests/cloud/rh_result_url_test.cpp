// Where the result address hides in RunningHub's answers.
#include "cloud/rh_result_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumidrel::cloud {
namespace {

using nlohmann::ordered_json;

// BASE lends its scheme and host to paths and to addresses without a scheme. Its own path and
// query are dropped, as every path case below expects only the host before the found path.
const std::string BASE = "https://www.runninghub.cn/api/v1?x=1";

// One text nested in `levels` arrays, as JSON text inside a JSON text.
std::string nested_text(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Each case hands results, raw and BASE to extract_rh_result_url and compares the optional it
// answers. expected nullopt means no address may be found at all.
TEST(RhResultUrl, FindsTheAddressWhereverTheServicePutsIt) {
  // raw is JSON null in the cases where only results matter. results may also be a bare text,
  // which is then searched as a text.
  struct Case {
    const char* name;
    ordered_json results;
    ordered_json raw;
    std::optional<std::string> expected;
  };
  // The order cases pin the search rules. In "address keys in their order", download_url comes
  // first in the object, yet fileUrl wins, so the function's key list decides. In "members in
  // order, depth first", "url" holds 5, so it is skipped, and the text under "a" is found before
  // "b".
  const std::vector<Case> cases = {
      {"an address key", {{"fileUrl", "https://cdn.x/a.png"}}, nullptr, "https://cdn.x/a.png"},
      {"address keys in their order, not the object's",
       {{"download_url", "https://cdn.x/second.png"}, {"fileUrl", "https://cdn.x/first.png"}},
       nullptr,
       "https://cdn.x/first.png"},
      {"address keys before other members",
       {{"preview", "https://cdn.x/preview.png"}, {"result_url", "https://cdn.x/result.png"}},
       nullptr,
       "https://cdn.x/result.png"},
      {"members in order, depth first",
       {{"a", {{"nested", "https://cdn.x/1.png"}}}, {"url", 5}, {"b", "https://cdn.x/2.png"}},
       nullptr,
       "https://cdn.x/1.png"},
      {"non-text values skipped",
       {{"url", nullptr}, {"fileUrl", 7}, {"file_url", "https://cdn.x/ok"}},
       nullptr,
       "https://cdn.x/ok"},
      {"results before the raw answer", {{{"url", "https://r.x/a"}}}, {{"url", "https://raw.x/a"}}, "https://r.x/a"},
      {"the raw answer when results have none",
       ordered_json::array(),
       {{"data", {{{"url", "https://raw.x/a"}}}}},
       "https://raw.x/a"},
      {"trimmed, case kept", "  HTTPS://CDN.X/A.PNG \n", nullptr, "HTTPS://CDN.X/A.PNG"},
      {"without a scheme", "//cdn.x/a.png", nullptr, "https://cdn.x/a.png"},
      {"a path replaces the base's path", {{"url", "/media/abc"}}, nullptr, "https://www.runninghub.cn/media/abc"},
      {"inside a text, up to a quote", "下载地址: \"https://cdn.x/a.png\" 有效", nullptr, "https://cdn.x/a.png"},
      {"inside a text, up to a tag", "<a href=https://cdn.x/a.png>下载</a>", nullptr, "https://cdn.x/a.png"},
      {"inside a text, up to a wide space", "地址：https://cdn.x/a.png\u3000请下载", nullptr, "https://cdn.x/a.png"},
      {"inside a text, without a scheme", "see //cdn.x/y here", nullptr, "https://cdn.x/y"},
      {"an image path with its query", "saved to /out/image.JPEG?sig=1&t=2 done", nullptr,
       "https://www.runninghub.cn/out/image.JPEG?sig=1&t=2"},
      {"an image path ends at its last extension", "at /x.png/y.webp/z end", nullptr,
       "https://www.runninghub.cn/x.png/y.webp"},
      {"the leftmost match wins", "first /x.jpg then https://cdn.x/d.png", nullptr, "https://www.runninghub.cn/x.jpg"},
      {"a path that is no image is not taken from a text", "path /a/b/c without image", nullptr, std::nullopt},
      {"JSON inside a text", "{\"fileUrl\": \"/media/abc\"}", nullptr, "https://www.runninghub.cn/media/abc"},
      {"JSON inside JSON inside a text", "[\"{\\\"url\\\": \\\"/m/x\\\"}\"]", nullptr, "https://www.runninghub.cn/m/x"},
      {"JSON text a few levels deep", nested_text(5, "{\"url\":\"/m/deep\"}"), nullptr,
       "https://www.runninghub.cn/m/deep"},
      {"JSON text deeper than the search goes", nested_text(40, "{\"url\":\"/m/deep\"}"), nullptr, std::nullopt},
      {"text that is not JSON", "{not json /m/x", nullptr, std::nullopt},
      {"nothing", {{"msg", "ok"}, {"data", {1, true, nullptr, "SUCCESS"}}}, {{"code", 0}}, std::nullopt},
  };
  // SCOPED_TRACE puts the case name on any failure inside the loop, so a failing row can be told
  // apart in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_rh_result_url(c.results, c.raw, BASE), c.expected);
  }
}

// A text with many "/" and no image extension: each run of address
// characters is scanned once, so this takes milliseconds, not hours.
TEST(RhResultUrl, ALongTextOfSlashesIsSearchedInOnePass) {
  // Builds "x" followed by 200000 copies of "/a", 400001 characters in all. The path starts at the
  // first "/", which is why the expected address drops the leading "x" with substr(1).
  std::string text = "x";
  for (int i = 0; i < 200000; ++i) text += "/a";
  // Without an image extension the slashes form no address, so nothing is found.
  EXPECT_EQ(normalize_rh_result_url(text, BASE), std::nullopt);
  text += ".png";
  // With ".png" appended, the whole run becomes one image path, which is joined to BASE's host.
  EXPECT_EQ(normalize_rh_result_url(text, BASE), "https://www.runninghub.cn" + text.substr(1));
}

}  // namespace
}  // namespace lumidrel::cloud
