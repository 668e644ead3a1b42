// Each adapter's request shape and answer decoding against the fake relays
// over real sockets (HTTP, event streams and WebSocket).
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_relay.hpp"
#include "generation_engine/provider_gateway.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::generation_engine {
namespace {

using fakes::FakeAction;
using fakes::FakeRelay;
using fakes::FeedStep;

// Runs f and returns the code of the ProviderGatewayError it throws, or "" when f returns
// normally; any other exception passes on to the test.
template <class F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const ProviderGatewayError& e) {
    return e.code();
  }
  return "";
}

// The value of a form-encoded field in body.
std::string form_value(const std::string& body, const std::string& name) {
  // Splits body at every '&' and returns the text after the first '=' of the first pair whose name
  // matches, still form-encoded, so a ratio 16:9 reads back as "16%3A9". A matching pair without
  // '=' gives "", and no match gives "<absent>". For example "size=2048x2048&n=1" with "n" gives
  // "1".
  for (const auto& pair : [&] {
         std::vector<std::string> out;
         std::size_t start = 0;
         // Using <= rather than < lets a trailing '&' or an empty body still yield one final,
         // empty pair.
         while (start <= body.size()) {
           auto amp = body.find('&', start);
           out.push_back(body.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
           if (amp == std::string::npos) break;
           start = amp + 1;
         }
         return out;
       }()) {
    auto eq = pair.find('=');
    // When a pair has no '=', eq is npos and the whole pair is compared as the name.
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return "<absent>";
}

// Starts the fake relay and writes a source and a mask file with fixed bytes, whose base64 forms
// the tests expect to find in JSON bodies.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.start());
    source = (dir.path() / "source.jpg").string();
    std::ofstream(source, std::ios::binary) << "JPEGBYTES";
    mask = (dir.path() / "mask.png").string();
    std::ofstream(mask, std::ios::binary) << "MASKBYTES";
  }

  // Builds a fresh gateway on each call that trusts the relay's CA file and lists its TLS port as
  // a test endpoint. sleep stays null except where a test records the waits between polls.
  ImageProviderGateway gateway(ImageProviderGateway::SleepFunction sleep = nullptr) const {
    GatewayOptions o;
    o.extra_ca_file = relay.ca_file();
    o.test_reachable_endpoints = {"127.0.0.1:" + std::to_string(relay.tls_port())};
    return ImageProviderGateway(nullptr, nullptr, 5, std::move(sleep), o);
  }
  // The key "sk-test-key" and model "img-model" are what the tests expect to see in headers, paths
  // and bodies.
  ProviderProfile profile(std::string type, json config = json::object()) const {
    return {std::move(type), relay.base_url(), "sk-test-key", "img-model", std::move(config), json::object()};
  }
  // The defaults 1:1 at 2K are what the OpenAI cases expect as the size "2048x2048".
  static GenerationRequest request(std::int64_t count = 1) {
    GenerationRequest r;
    r.prompt = "a red fox";
    r.ratio = "1:1";
    r.resolution = "2K";
    r.count = count;
    return r;
  }

  testing::TempDir dir;
  std::string source, mask;
  FakeRelay relay;
};

// The first picture the relay serves by default is picture(1), and the request must be
// form-encoded and ask for b64_json.
TEST_F(AdapterTest, OpenAiTextToImageIsFormEncoded) {
  auto images = gateway().generate(profile("openai_images"), request());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], FakeRelay::picture(1));
  auto r = relay.requests().at(0);
  EXPECT_EQ(r.path, "/v1/images/generations");
  EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form_value(r.body, "size"), "2048x2048");
  EXPECT_EQ(form_value(r.body, "n"), "1");
  EXPECT_EQ(form_value(r.body, "model"), "img-model");
  EXPECT_EQ(form_value(r.body, "response_format"), "b64_json");
}

// All cases send 16:9 at 2K. The relay adapter passes the ratio through as the size, ratio mode on
// openai_images gives 2560x1440, max_edge 1024 gives 1024x576, and a configured aspect_ratio_field
// leaves size out.
TEST_F(AdapterTest, OpenAiSizeModes) {
  struct Case {
    std::string type;
    json config;
    std::string size;
  };
  for (const auto& c : std::vector<Case>{{"openai_images_relay", {{"size_mode", "ratio"}}, "16%3A9"},
                                         {"openai_images", {{"size_mode", "ratio"}}, "2560x1440"},
                                         {"openai_images", {{"max_edge", 1024}}, "1024x576"},
                                         {"openai_images", {{"aspect_ratio_field", "aspect_ratio"}}, "<absent>"}}) {
    // Clearing before each case makes requests().at(0) this case's own request.
    relay.clear_requests();
    auto rq = request();
    rq.ratio = "16:9";
    gateway().generate(profile(c.type, c.config), rq);
    EXPECT_EQ(form_value(relay.requests().at(0).body, "size"), c.size) << c.type << " " << c.config;
  }
  // This relies on the loop's last case, the aspect_ratio_field one, still being the relay's only
  // request: the ratio goes into that field instead of size.
  EXPECT_EQ(form_value(relay.requests().at(0).body, "aspect_ratio"), "16%3A9");
  // A max_edge of 100 is refused as a bad configuration.
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("openai_images", {{"max_edge", 100}}), request());
            }),
            "INVALID_ADAPTER_CONFIG");
}

// Asking for transparency through the API overrides the configured jpeg with png and adds
// background=transparent. The quality is lowercased, and extra fields of any JSON type are sent as
// text.
TEST_F(AdapterTest, OpenAiTransparentAskForPngWithBackground) {
  auto rq = request();
  rq.transparent_method = "api";
  rq.quality = "HIGH";
  gateway().generate(profile("openai_images", {{"output_format", "jpeg"},
                                               {"extra_fields", {{"moderation", "low"}, {"seed", 7}, {"hd", true}}}}),
                     rq);
  const std::string body = relay.requests().at(0).body;
  EXPECT_EQ(form_value(body, "output_format"), "png");
  EXPECT_EQ(form_value(body, "background"), "transparent");
  EXPECT_EQ(form_value(body, "quality"), "high");
  EXPECT_EQ(form_value(body, "moderation"), "low");
  EXPECT_EQ(form_value(body, "seed"), "7");
  EXPECT_EQ(form_value(body, "hd"), "true");
  EXPECT_EQ(body.find("Treat"), std::string::npos);  // transparency never goes through the prompt
}

// With image_field "image[]" both source files go under that one name with their JPEG type, the
// mask goes under "mask", and the form still carries the size.
TEST_F(AdapterTest, OpenAiEditSendsFilesAsMultipartOrJson) {
  auto rq = request();
  rq.image_paths = {source, source};
  rq.mask_path = mask;
  gateway().generate(profile("openai_images", {{"image_field", "image[]"}}), rq);
  auto r = relay.requests().at(0);
  EXPECT_EQ(r.path, "/v1/images/edits");
  ASSERT_EQ(r.files("image[]").size(), 2u);
  EXPECT_EQ(r.files("image[]")[0].content, "JPEGBYTES");
  EXPECT_EQ(r.files("image[]")[0].content_type, "image/jpeg");
  EXPECT_EQ(r.files("mask").at(0).content, "MASKBYTES");
  EXPECT_EQ(r.form().at("size"), "2048x2048");

  // The same request with request_format json instead carries the files SetUp wrote as data URLs,
  // with n as a number.
  relay.clear_requests();
  gateway().generate(profile("openai_images", {{"request_format", "json"}}), rq);
  json body = relay.requests().at(0).json_body();
  EXPECT_EQ(body["n"], 1);
  EXPECT_EQ(body["images"][0]["image_url"], "data:image/jpeg;base64,SlBFR0JZVEVT");
  EXPECT_EQ(body["mask"], "data:image/png;base64,TUFTS0JZVEVT");
  // Any request_format other than the two used above is refused.
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("openai_images", {{"request_format", "xml"}}), rq);
            }),
            "INVALID_ADAPTER_CONFIG");
}

TEST_F(AdapterTest, ResponsesStreamYieldsARepeatedImageOnce) {
  // The fake lists each image in output_item.done and again in
  // response.completed.
  auto images = gateway().generate(profile("openai_responses_image", {{"transport", "sse"}}), request(2));
  // Two pictures come out although each is listed twice in the stream.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], FakeRelay::picture(1));
  EXPECT_EQ(images[1], FakeRelay::picture(2));
  relay.clear_requests();
  // Even with the http transport the body asks for a stream. The model sent is gpt-5.5 rather than
  // the profile's model, and the tool carries the size, the count and the generate action.
  images = gateway().generate(profile("openai_responses_image", {{"transport", "http"}}), request(3));
  EXPECT_EQ(images.size(), 3u);
  json body = relay.requests().at(0).json_body();
  EXPECT_EQ(body["model"], "gpt-5.5");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["tools"][0]["size"], "2048x2048");
  EXPECT_EQ(body["tools"][0]["n"], 3);
  EXPECT_EQ(body["tools"][0]["action"], "generate");

  // A completed event with no image in it, and an event whose data is not JSON, are both bad
  // responses.
  relay.push("/v1/responses",
             FakeAction::reply(200, "data: {\"type\":\"response.completed\"}\n\n", "text/event-stream"));
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("openai_responses_image", {{"transport", "sse"}}), request());
            }),
            "PROVIDER_BAD_RESPONSE");
  relay.push("/v1/responses", FakeAction::reply(200, "data: {broken\n\n", "text/event-stream"));
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("openai_responses_image", {{"transport", "sse"}}), request());
            }),
            "PROVIDER_BAD_RESPONSE");
  // The Responses adapter refuses a mask with UNSUPPORTED_MASK.
  auto rq = request();
  rq.mask_path = mask;
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("openai_responses_image", {{"transport", "sse"}}), rq);
            }),
            "UNSUPPORTED_MASK");
}

// Points the Responses profile at the relay's WebSocket base URL. item_done builds one
// output_item.done frame carrying the seed's picture as base64.
class ResponsesWebSocketTest : public AdapterTest {
 protected:
  ProviderProfile ws_profile(json config = json::object()) const {
    auto p = profile("openai_responses_image", std::move(config));
    p.base_url = relay.websocket_base_url();
    return p;
  }
  static std::string item_done(unsigned seed) {
    return json{{"type", "response.output_item.done"},
                {"item", {{"type", "image_generation_call"}, {"result", FakeRelay::picture_base64(seed)}}}}
        .dump();
  }
};

// Two identical image frames followed by a completed frame with no output give one image, though
// two were asked for. The handshake carries the default beta header and the bearer key, and the
// first frame sent is a response.create that lists the image tool.
TEST_F(ResponsesWebSocketTest, SendsOneCreateFrameAndCollectsImages) {
  relay.queue_websocket({.steps = {FeedStep::text(item_done(1)), FeedStep::text(item_done(1)),
                                   FeedStep::text(R"({"type":"response.completed","response":{"output":[]}})")}});
  auto images = gateway().generate(ws_profile(), request(2));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], FakeRelay::picture(1));
  auto heads = relay.websocket().handshake_headers().at(0);
  EXPECT_EQ(heads["openai-beta"], "responses_websockets=2026-02-06");
  EXPECT_EQ(heads["authorization"], "Bearer sk-test-key");
  EXPECT_EQ(relay.websocket().targets().at(0), "/v1/responses");
  auto sent = relay.websocket().received();
  ASSERT_GE(sent.size(), 1u);
  json frame = json::parse(sent[0]);
  EXPECT_EQ(frame["type"], "response.create");
  EXPECT_EQ(frame["tools"][0]["type"], "image_generation");
}

// A configured beta header replaces the default, and a numeric header value is sent as text under
// a lowercased name. Setting Authorization through request_headers is refused.
TEST_F(ResponsesWebSocketTest, ConfiguredBetaHeaderIsKept) {
  relay.queue_websocket({.steps = {FeedStep::text(item_done(3))}});
  auto images =
      gateway().generate(ws_profile({{"request_headers", {{"openai-beta", "mine=1"}, {"X-Trace", 5}}}}), request());
  EXPECT_EQ(images.at(0), FakeRelay::picture(3));
  auto heads = relay.websocket().handshake_headers().at(0);
  EXPECT_EQ(heads["openai-beta"], "mine=1");
  EXPECT_EQ(heads["x-trace"], "5");
  EXPECT_EQ(code_of([&] {
              gateway().generate(ws_profile({{"request_headers", {{"Authorization", "x"}}}}), request());
            }),
            "INVALID_ADAPTER_CONFIG");
}

// Each case maps one feed outcome to its code. An empty text frame means the connection closed. A
// frame that is not JSON, or a completion without images, is a bad response. An error naming
// invalid_api_key fails auth, and status 429 is a rate limit. response.failed or a close frame is
// a provider failure. A refused handshake gives AUTH_FAILED for 401 and PROTOCOL_MISMATCH for 404.
TEST_F(ResponsesWebSocketTest, FailuresHaveTheirCodes) {
  struct Case {
    fakes::FeedConnectionScript script;
    std::string code;
  };
  std::vector<Case> cases;
  cases.push_back({{.steps = {FeedStep::text("")}}, "PROVIDER_CONNECTION_CLOSED"});
  cases.push_back({{.steps = {FeedStep::text("not json")}}, "PROVIDER_BAD_RESPONSE"});
  cases.push_back({{.steps = {FeedStep::text(R"({"type":"error","error":{"code":"invalid_api_key","message":"no"}})")}},
                   "AUTH_FAILED"});
  cases.push_back(
      {{.steps = {FeedStep::text(R"({"type":"error","status":429,"error":{"message":"later"}})")}}, "RATE_LIMITED"});
  cases.push_back({{.steps = {FeedStep::text(R"({"type":"response.failed","response":{"error":{"message":"x"}}})")}},
                   "PROVIDER_FAILED"});
  cases.push_back({{.steps = {FeedStep::text(R"({"type":"response.completed","response":{"output":[]}})")}},
                   "PROVIDER_BAD_RESPONSE"});
  cases.push_back({{.steps = {FeedStep::close()}}, "PROVIDER_FAILED"});
  cases.push_back({{.refuse_status = 401}, "AUTH_FAILED"});
  cases.push_back({{.refuse_status = 404}, "PROTOCOL_MISMATCH"});
  // Each script is queued just before its own call, so every call meets its own feed.
  for (auto& c : cases) {
    relay.queue_websocket(c.script);
    EXPECT_EQ(code_of([&] { gateway().generate(ws_profile(), request()); }), c.code) << c.code;
  }
}

// Three pictures make three identical generateContent calls, each with the key in x-goog-api-key.
// The reference image part comes before the prompt text, and image_size true adds imageSize next
// to aspectRatio.
TEST_F(AdapterTest, GeminiSendsOneCallPerPicture) {
  auto rq = request(3);
  rq.image_paths = {source};
  auto images =
      gateway().generate(profile("gemini_generate_content", {{"auth", "x-goog-api-key"}, {"image_size", true}}), rq);
  EXPECT_EQ(images.size(), 3u);
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/models/img-model:generateContent");
  EXPECT_EQ(requests[0].body, requests[2].body);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "sk-test-key");
  json body = requests[0].json_body();
  EXPECT_EQ(body["contents"][0]["parts"][0]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(body["contents"][0]["parts"][1]["text"], "a red fox");
  EXPECT_EQ(body["generationConfig"]["imageConfig"], json({{"aspectRatio", "1:1"}, {"imageSize", "2K"}}));

  // inline_data and file_data both decode; a file is fetched by the guarded download.
  relay.push(
      "/v1/models/img-model:generateContent",
      FakeAction::reply(
          200, json{{"candidates",
                     json::array(
                         {{{"content",
                            {{"parts", json::array({{{"inline_data", {{"data", FakeRelay::picture_base64(4)}}}},
                                                    {{"file_data", {{"file_uri", relay.file_url("g.png")}}}}})}}}}})}}
                   .dump()));
  // One pushed reply holds both an inline part and a file part; picture(7) is what the relay
  // serves at the file's address.
  images = gateway().generate(profile("gemini_generate_content"), request(2));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], FakeRelay::picture(4));
  EXPECT_EQ(images[1], FakeRelay::picture(7));

  // A mask is refused before any request reaches the relay.
  rq.mask_path = mask;
  relay.clear_requests();
  EXPECT_EQ(code_of([&] { gateway().generate(profile("gemini_generate_content"), rq); }), "UNSUPPORTED_MASK");
  EXPECT_TRUE(relay.requests().empty());
}

// result_max caps the images kept: 1 with four asked gives 1, and 9 with two asked gives 2.
TEST_F(AdapterTest, StructuredResultMaxAndFieldMapping) {
  struct Case {
    int result_max;
    std::int64_t count;
    std::size_t want;
  };
  for (const auto& c : std::vector<Case>{{1, 4, 1}, {9, 2, 2}}) {
    auto images = gateway().generate(profile("structured_http", {{"result_max", c.result_max}}), request(c.count));
    EXPECT_EQ(images.size(), c.want) << c.result_max << " " << c.count;
  }
  relay.clear_requests();
  auto rq = request();
  rq.ratio = "7:5";
  rq.image_paths = {source};
  // Fields are renamed as configured. A 7:5 ratio at 2K becomes the pixel size 2416x1728, and the
  // exact body match shows nothing beyond the mapped, pixel, reference and extra fields is sent.
  gateway().generate(
      profile("structured_http", {{"fields", {{"prompt", "text"}, {"count", "n"}, {"resolution", "tier"}}},
                                  {"pixel_size_field", "pixels"},
                                  {"image_json_field", "refs"},
                                  {"extra_fields", {{"mode", "fast"}}}}),
      rq);
  json body = relay.requests().at(0).json_body();
  EXPECT_EQ(body, json({{"text", "a red fox"},
                        {"n", 1},
                        {"tier", "2K"},
                        {"pixels", "2416x1728"},
                        {"mode", "fast"},
                        {"refs", json::array({"data:image/jpeg;base64,SlBFR0JZVEVT"})}}));
  // An unknown field key, or a result_max of 0, is refused.
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("structured_http", {{"fields", {{"secret", "x"}}}}), request());
            }),
            "INVALID_ADAPTER_CONFIG");
  EXPECT_EQ(code_of([&] {
              gateway().generate(profile("structured_http", {{"result_max", 0}}), request());
            }),
            "INVALID_ADAPTER_CONFIG");

  // repeat_for_count sends one request per picture, so three pictures make three requests.
  relay.clear_requests();
  EXPECT_EQ(gateway().generate(profile("structured_http", {{"repeat_for_count", true}}), request(3)).size(), 3u);
  EXPECT_EQ(relay.requests().size(), 3u);
}

// Three statuses give two waits of the default 2 seconds, one before each poll after the first. An
// uppercase VIOLATION counts as a task failure.
TEST_F(AdapterTest, AsyncTaskPollsUntilDoneOrFailedOrOutOfPolls) {
  std::vector<double> sleeps;
  auto g = gateway([&](double s) { sleeps.push_back(s); });
  relay.set_task_statuses({"queued", "running", "completed"});
  EXPECT_EQ(g.generate(profile("async_task"), request()).at(0), FakeRelay::picture(1));
  EXPECT_EQ(sleeps, std::vector<double>({2.0, 2.0}));

  relay.set_task_statuses({"running", "VIOLATION"});
  EXPECT_EQ(code_of([&] { g.generate(profile("async_task"), request()); }), "ASYNC_TASK_FAILED");

  sleeps.clear();
  // A task that keeps running ends as a timeout after 29 waits of 2 seconds.
  relay.set_task_statuses({"running"});
  EXPECT_EQ(code_of([&] { g.generate(profile("async_task"), request()); }), "PROVIDER_TIMEOUT");
  EXPECT_EQ(sleeps, std::vector<double>(29, 2.0));

  // This status_path is refused, and so is a max_polls of 0.
  EXPECT_EQ(code_of([&] {
              g.generate(profile("async_task", {{"status_path", "/tasks/all"}}), request());
            }),
            "INVALID_ADAPTER_CONFIG");
  EXPECT_EQ(code_of([&] {
              g.generate(profile("async_task", {{"max_polls", 0}}), request());
            }),
            "INVALID_ADAPTER_CONFIG");
}

// The second request is the poll. Every character of the task id that could leave the path, dots
// included, is percent-encoded, so the poll stays under /v1/tasks/.
TEST_F(AdapterTest, AsyncTaskIdCannotLeaveItsPath) {
  relay.set_task_id("../../admin/x?y");
  relay.set_task_statuses({"completed"});
  gateway().generate(profile("async_task"), request());
  auto poll = relay.requests().at(1);
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.target, "/v1/tasks/%2E%2E%2F%2E%2E%2Fadmin%2Fx%3Fy");
}

}  // namespace
}  // namespace lumidrel::generation_engine
