// The legacy provider request: option validation as a table, the request
// shapes and answer decoding against the fake relay.
#include "generation_engine/legacy_request.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_relay.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::generation_engine {
namespace {

using fakes::FakeAction;
using fakes::FakeRelay;

// Each row goes through one call. A row whose error is empty must return normally. Every other row
// must throw GenerationOptionsError with exactly that message. Only accepted rows check the
// returned model, so all of them use gpt-image-2. One of them is padded with spaces, which shows
// that the model name comes back trimmed.
TEST(LegacyOptions, ValidationTable) {
  struct Case {
    json model, resolution, count, prompt;
    std::vector<std::string> allowed_resolutions;
    std::string error;  // empty: accepted
  };
  // The allow list has a padded entry of its own, so the list's entries go through the same
  // trimmed comparison as the requested model.
  const std::vector<std::string> models = {"gpt-image-2", "gemini-2.5-flash-image", " gemini-3-pro-image "};
  // The rows cover several rules. The tier is case-insensitive ("2k" and "4K" both pass). One
  // model is limited to 1K. An explicit allowed_resolutions list narrows the tiers, and a list
  // with no usable tier is refused. The count must be a JSON integer from 1 to 4, so 4.0 and true
  // are refused even though they look in range. The rows also cover an unlisted model, a
  // non-string model, blank and non-string prompts, and a prompt one character over the 4000
  // limit.
  const std::vector<Case> cases = {
      {"gpt-image-2", "2k", 4, "fox", {}, ""},
      {" gpt-image-2 ", "4K", 1, "fox", {}, ""},
      {"gemini-2.5-flash-image", "2k", 1, "fox", {}, "所选模型仅支持 1K 清晰度"},
      {"gpt-image-2", "4k", 1, "fox", {"2K"}, "所选模型仅支持 2K 清晰度"},
      {"gpt-image-2", "2k", 1, "fox", {"8K"}, "所选模型没有可用的清晰度配置"},
      {"gpt-image-2", "2k", 4.0, "fox", {}, "生成张数必须是 1 到 4"},
      {"gpt-image-2", "2k", true, "fox", {}, "生成张数必须是 1 到 4"},
      {"gpt-image-2", "2k", 5, "fox", {}, "生成张数必须是 1 到 4"},
      {"dall-e", "2k", 1, "fox", {}, "模型不在允许列表中"},
      {7, "2k", 1, "fox", {}, "模型无效"},
      {"gpt-image-2", "2k", 1, "  ", {}, "提示词不能为空"},
      {"gpt-image-2", "2k", 1, 3, {}, "提示词无效"},
      {"gpt-image-2", "2k", 1, std::string(4001, 'a'), {}, "提示词不能超过 4000 个字符"},
  };
  for (const auto& c : cases) {
    try {
      // The ratio stays "1:1" throughout, because this table only varies the model, resolution,
      // count and prompt.
      auto v =
          validate_generation_options(c.model, "1:1", c.resolution, c.count, c.prompt, models, c.allowed_resolutions);
      // If an error row returns without throwing, the streamed inputs name the row that failed.
      EXPECT_EQ(c.error, "") << c.model << " " << c.resolution << " " << c.count;
      EXPECT_EQ(v.model, "gpt-image-2");
    } catch (const imaging::GenerationOptionsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.model << " " << c.resolution << " " << c.count;
    }
  }
  // The pro preview model takes an explicit image size but the 2.5 flash model does not, which
  // matches the 1K-only refusal in the table.
  EXPECT_TRUE(model_accepts_image_size("gemini-3-pro-image-preview"));
  EXPECT_FALSE(model_accepts_image_size("gemini-2.5-flash-image"));
}

TEST(LegacyOptions, ConfiguredModelsFallBackToLegacyCredentials) {
  // The top-level base_url and api_key act as fallbacks. model_configs is given as a JSON-encoded
  // string, not as an array.
  json settings = {
      {"base_url", "https://legacy"},
      {"api_key", "k0"},
      {"model_configs", R"([{"name":"a","base_url":"https://own","api_key":"k1","_credentials_explicit":true},
                                         {"model":"gemini-2.5-flash-image"},{"name":"a"}])"}};
  // Of the three entries, the first has its own credentials and is marked explicit. The second
  // names its model only through "model". The third repeats the name "a" and is dropped, which
  // leaves two entries.
  auto models = configured_model_settings(settings);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].second.base_url, "https://own");
  EXPECT_EQ(models[1].first, "gemini-2.5-flash-image");
  // The entry without credentials inherits the top-level key "k0". For the 1K-only model, its
  // resolutions default to {"1K"}.
  EXPECT_EQ(models[1].second.api_key, "k0");
  EXPECT_EQ(models[1].second.supported_resolutions, std::vector<std::string>{"1K"});
  // When settings have no model_configs, the full default model list is returned.
  EXPECT_EQ(configured_model_settings(json::object()).size(), DEFAULT_MODELS.size());
}

// Each test starts its own fake relay. The gateway trusts the relay's CA and lists only the
// relay's TLS port as reachable, so other loopback ports stay blocked.
class LegacyRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.start()); }
  ImageProviderGateway gateway() const {
    GatewayOptions o;
    o.extra_ca_file = relay.ca_file();
    o.test_reachable_endpoints = {"127.0.0.1:" + std::to_string(relay.tls_port())};
    return ImageProviderGateway(nullptr, nullptr, 5, nullptr, o);
  }
  // The baseline request has no image or mask paths, so request_image_edit takes the plain
  // text-to-image route.
  LegacyImageRequest request() const {
    LegacyImageRequest r;
    r.api_key = "k";
    r.base_url = relay.base_url();
    r.model = "gpt-image-2";
    r.prompt = "fox";
    r.resolution = "2k";
    return r;
  }
  FakeRelay relay;
  testing::TempDir dir;
};

// Without images, the fields are sent form-encoded. "2k" at the default ratio becomes 2048x2048,
// exactly one image is asked for as base64, and the key goes in a Bearer header.
TEST_F(LegacyRelayTest, TextToImagePostsFormFields) {
  auto images = request_image_edit(request(), gateway());
  EXPECT_EQ(images.at(0), FakeRelay::picture(1));
  auto r = relay.requests().at(0);
  EXPECT_EQ(r.path, "/v1/images/generations");
  EXPECT_EQ(r.body, "model=gpt-image-2&prompt=fox&size=2048x2048&n=1&response_format=b64_json");
  EXPECT_EQ(r.header("authorization"), "Bearer k");
}

// Once an image path is set, the call turns into multipart with an "image" file field, and size
// stays a pixel value.
TEST_F(LegacyRelayTest, EditsGoAsMultipartAndTheListRelayGetsItsForm) {
  auto src = (dir.path() / "a.png").string();
  std::ofstream(src, std::ios::binary) << "PNG";
  auto rq = request();
  rq.image_paths = {src};
  request_image_edit(rq, gateway());
  auto r = relay.requests().at(0);
  EXPECT_EQ(r.files("image").size(), 1u);
  EXPECT_EQ(r.form().at("size"), "2048x2048");

  // Clearing the log here makes at(0) below refer to the second call.
  relay.clear_requests();
  // Setting image_list_relay_domain to the relay's host switches the call to the array-style
  // "image[]" field. The ratio text is sent as size, the tier as upscale, and png as
  // output_format.
  rq.image_list_relay_domain = "127.0.0.1";
  rq.ratio = "16:9";
  request_image_edit(rq, gateway());
  r = relay.requests().at(0);
  EXPECT_EQ(r.files("image[]").size(), 1u);
  EXPECT_EQ(r.form().at("size"), "16:9");
  EXPECT_EQ(r.form().at("upscale"), "2k");
  EXPECT_EQ(r.form().at("output_format"), "png");
}

// The answer mixes two key styles. The snake_case inline_data part decodes in place as picture 5.
// The camelCase fileData part is fetched through the guarded download and becomes picture 7.
// Results keep the order of the parts.
TEST_F(LegacyRelayTest, AnswersDecodeBothKeyStylesAndUseTheGuardedDownload) {
  json gemini = {
      {"candidates",
       json::array({{{"content",
                      {{"parts", json::array({{{"inline_data", {{"data", FakeRelay::picture_base64(5)}}}},
                                              {{"fileData", {{"fileUri", relay.file_url("x.png")}}}}})}}}}})}};
  auto images = decode_provider_results(gemini, gateway());
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], FakeRelay::picture(5));
  EXPECT_EQ(images[1], FakeRelay::picture(7));

  // A URL on the relay's plain port is not among the reachable endpoints, so the download guard
  // throws a gateway error instead of fetching it.
  json inner = {{"data", json::array({{{"url", "https://127.0.0.1:" + std::to_string(relay.port()) + "/x.png"}}})}};
  EXPECT_THROW(decode_provider_results(inner, gateway()), ProviderGatewayError);
  // "!!" is not valid base64 and an empty data array holds no image. Both fail as ProviderError.
  EXPECT_THROW(decode_provider_results({{"data", json::array({{{"b64_json", "!!"}}})}}, gateway()), ProviderError);
  EXPECT_THROW(decode_provider_results({{"data", json::array()}}, gateway()), ProviderError);

  // push queues one answer for the path. A 500 becomes ProviderError with the status in its
  // message, and so does a 200 whose JSON body has no usable data.
  relay.push("/v1/images/generations", FakeAction::reply(500, "oops", "text/plain"));
  try {
    request_image_edit(request(), gateway());
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "供应商请求失败（HTTP 500）");
  }
  relay.push("/v1/images/generations", FakeAction::reply(200, "[1]"));
  EXPECT_THROW(request_image_edit(request(), gateway()), ProviderError);
}

// The mask path does not exist, yet the error is the mask refusal and not a file error. This shows
// the refusal comes before the mask is read.
TEST_F(LegacyRelayTest, GeminiWithMaskFailsBeforeAnyCall) {
  auto rq = request();
  rq.base_url = "https://generativelanguage.googleapis.com/v1beta";
  rq.model = "gemini-2.5-flash-image";
  rq.resolution = "1k";
  rq.allowed_models = {"gemini-2.5-flash-image"};
  rq.mask_path = "/nonexistent/mask.png";
  try {
    request_image_edit(rq, gateway());
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "Google Gemini 接口不支持蒙版输入");
  }
}

}  // namespace
}  // namespace lumidrel::generation_engine
