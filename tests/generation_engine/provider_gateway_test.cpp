// The gateway frame: time limits, sizes, masking and address rules as tables,
// and dispatch, failure codes, diagnostics and the guarded download against
// the fake relays over real sockets.
#include "generation_engine/provider_gateway.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_relay.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::generation_engine {
namespace {

using fakes::FakeAction;
using fakes::FakeRelay;

// Runs f and returns the code of the ProviderGatewayError it throws ("" if none).
template <class F>
std::string code_of(F&& f) {
  // Only ProviderGatewayError is caught. Any other exception escapes and fails the test, and ""
  // stands for no throw at all.
  try {
    f();
  } catch (const ProviderGatewayError& e) {
    return e.code();
  }
  return "";
}

// A single number n gives connect = min(n, 30) and read = n, so 45 gives 30/45 and 10 gives 10/10.
// A one-element array uses its value for both, and a two-element array is (connect, read). Zero,
// negatives, strings, booleans, three elements, mixed types and infinity are all refused.
TEST(GatewayTimeout, NormalisesNumbersAndPairsAndRefusesTheRest) {
  struct Case {
    json in;
    double connect, read;
  };
  for (const auto& c : std::vector<Case>{
           {45, 30, 45}, {180, 30, 180}, {10, 10, 10}, {json::array({5, 300}), 5, 300}, {json::array({7}), 7, 7}}) {
    auto t = normalize_timeout(c.in);
    EXPECT_DOUBLE_EQ(t.connect, c.connect) << c.in;
    EXPECT_DOUBLE_EQ(t.read, c.read) << c.in;
  }
  for (const json& bad : {json(0), json("60"), json(true), json(-1), json::array({1, 2, 3}), json::array({1, "2"}),
                          json(std::numeric_limits<double>::infinity())})
    EXPECT_EQ(code_of([&] { normalize_timeout(bad); }), "INVALID_TIMEOUT") << bad;
}

// The tier sets the long edge, and tier names are case-insensitive. A max_edge of 0 means no
// clamp. The short edge is rounded to the nearest multiple of 8. For example, 7:5 at 1K gives
// 1024*5/7 = 731.4, which becomes 728. 3:2 at 4K clamped to 2048 gives 1365.3, which becomes 1368.
TEST(GatewaySizes, RatioSizeFollowsTableRuleAndClamp) {
  struct Case {
    std::string ratio, tier;
    std::int64_t max_edge;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"1:1", "2K", 0, "2048x2048"},
                                         {"32:18", "2K", 0, "2048x1152"},
                                         {"7:5", "1k", 0, "1024x728"},
                                         {"5:7", "1K", 0, "728x1024"},
                                         {"3:2", "4K", 2048, "2048x1368"}})
    EXPECT_EQ(imaging::size_text(ratio_size(c.ratio, c.tier, c.max_edge)), c.want) << c.ratio << " " << c.tier;
  // An unknown tier is refused, and so is a ratio that is not numeric or has a zero part.
  EXPECT_EQ(code_of([] { ratio_size("1:1", "8K"); }), "INVALID_RESOLUTION");
  EXPECT_EQ(code_of([] { ratio_size("wide", "2K"); }), "INVALID_RATIO");
  EXPECT_EQ(code_of([] { ratio_size("0:1", "2K"); }), "INVALID_RATIO");
}

// pixel_size_for keeps about the tier's square area, with both edges multiples of 16. For example,
// 7:5 at 2K gives 2416x1728, about 2048². Other results show limits: 4K at 5:7 comes out far below
// 4096², and 100:1 stops at 3840x80 instead of keeping the ratio. Spaces and "x" are accepted as a
// separator.
TEST(GatewaySizes, PixelSizeMeetsRelayLimits) {
  struct Case {
    std::string ratio, tier, want;
  };
  for (const auto& c : std::vector<Case>{{"7:5", "2K", "2416x1728"},
                                         {"5:7", "4K", "2432x3408"},
                                         {"3:1", "1K", "1776x592"},
                                         {"100:1", "2K", "3840x80"},
                                         {" 7 x 5 ", "2K", "2416x1728"}})
    EXPECT_EQ(imaging::size_text(pixel_size_for(c.ratio, c.tier)), c.want) << c.ratio;
  // Some ratios cannot be mapped to pixels at all. These throw with the ratio quoted, which is a
  // separate case from a zero part.
  try {
    pixel_size_for("1234:1", "2K");
    FAIL();
  } catch (const ProviderGatewayError& e) {
    EXPECT_EQ(std::string(e.what()), "比例 '1234:1' 无法换算成像素值");
  }
  try {
    pixel_size_for("0:1", "2K");
    FAIL();
  } catch (const ProviderGatewayError& e) {
    EXPECT_EQ(std::string(e.what()), "比例分量必须大于 0");
  }
}

// The given key is masked wherever it appears. Values after Bearer, api_key=, a JSON "token" field
// and an x-goog-api-key header are masked too, and text without secrets is left as it is.
TEST(GatewayDetail, MasksKeyAndCredentialValues) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"bad key sk-secret-123 used", "bad key *** used"},
                                         {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
                                         {"authorization=Bearer abc", "authorization=Bearer ***"},
                                         {"url ?api_key=zzz&x=1", "url ?api_key=***&x=1"},
                                         {"{\"token\": \"t0k\"}", "{\"token\": \"***\"}"},
                                         {"x-goog-api-key: qqq", "x-goog-api-key: ***"},
                                         {"no secrets here", "no secrets here"}})
    EXPECT_EQ(sanitize_detail(c.in, "sk-secret-123"), c.want);
  // Long details are cut to 300 characters.
  EXPECT_EQ(sanitize_detail(std::string(400, 'a'), "k").size(), 300u);
}

TEST(GatewayAddresses, InnerAddressesInEveryForm) {
  for (const char* inner : {"127.0.0.1", "10.0.0.5", "172.16.3.4", "192.168.1.1", "169.254.169.254", "0.0.0.0",
                            "100.64.0.1", "::1", "::", "fe80::1", "fd00::1", "::ffff:127.0.0.1", "::ffff:10.0.0.5",
                            "::127.0.0.1", "64:ff9b::a00:5", "ff02::1", "224.0.0.1"})
    EXPECT_TRUE(is_internal_address(inner)) << "[" << inner << "]";
  for (const char* outer : {"8.8.8.8", "1.1.1.1", "2606:4700::1111", "::ffff:8.8.8.8", "example.com"})
    EXPECT_FALSE(is_internal_address(outer)) << outer;
}

// A configured path must start with "/". It may carry a {task_id} placeholder and a query. It may
// not contain "..", spaces, or a query parameter named key or api_key in any letter case. Result
// paths refuse empty segments. Field names may not start with a digit and are limited to 128
// characters.
TEST(GatewayPaths, ConfiguredPathsAndFieldNames) {
  EXPECT_TRUE(safe_http_path("/v1/tasks/{task_id}"));
  EXPECT_TRUE(safe_http_path("/generate?mode=fast&x=1"));
  EXPECT_FALSE(safe_http_path("/a/../b"));
  EXPECT_FALSE(safe_http_path("v1/x"));
  EXPECT_FALSE(safe_http_path("/x?key=1"));
  EXPECT_FALSE(safe_http_path("/x?API_KEY=1"));
  EXPECT_FALSE(safe_http_path("/x y"));
  EXPECT_TRUE(safe_result_path("data.0.url"));
  EXPECT_FALSE(safe_result_path("data..url"));
  EXPECT_TRUE(safe_field_name("image_url"));
  EXPECT_FALSE(safe_field_name("1abc"));
  EXPECT_FALSE(safe_field_name(std::string(129, 'a')));
}

// ---------------------------------------------------------------------------
// Against the fake relays

class GatewayRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.start()); }

  // Only the relay's TLS endpoint is allowed. The plain port and every other loopback address
  // still fail the address checks.
  GatewayOptions options() const {
    GatewayOptions o;
    o.extra_ca_file = relay.ca_file();
    o.test_reachable_endpoints = {"127.0.0.1:" + std::to_string(relay.tls_port())};
    return o;
  }
  ImageProviderGateway gateway(const json& timeout = 5) const {
    return ImageProviderGateway(nullptr, nullptr, timeout, nullptr, options());
  }
  // Fields are in aggregate order: adapter type, base URL, key, model id, adapter config,
  // capabilities.
  ProviderProfile profile(std::string type = "openai_images", json config = json::object()) const {
    return {std::move(type), relay.base_url(), "sk-test-key", "gpt-image-1", std::move(config), json::object()};
  }
  static GenerationRequest text_request() {
    GenerationRequest r;
    r.prompt = "a red fox";
    r.ratio = "1:1";
    r.resolution = "2K";
    return r;
  }
  // Serves the url entry from an images answer, so the download is tried.
  void answer_with_url(const std::string& url) {
    // Each push serves one call, so every test pushes again before each generate.
    relay.push("/v1/images/generations", FakeAction::reply(200, json{{"data", json::array({{{"url", url}}})}}.dump()));
  }

  FakeRelay relay;
};

// A trailing space in the type is trimmed and the call succeeds, but an upper-case type is
// refused. The single logged request shows that the refused call never reached the relay.
TEST_F(GatewayRelayTest, AdapterTypeIsTrimmedButNotCaseFolded) {
  auto g = gateway();
  EXPECT_EQ(g.generate(profile("openai_images "), text_request()).size(), 1u);
  EXPECT_EQ(code_of([&] { g.generate(profile("OPENAI_IMAGES"), text_request()); }), "UNSUPPORTED_ADAPTER");
  EXPECT_EQ(relay.requests().size(), 1u);
}

// A whitespace-only key counts as missing, and so does an empty model id. An unknown auth mode is
// a config error. None of the three sends a request.
TEST_F(GatewayRelayTest, MissingSettingsAreRefusedBeforeAnyCall) {
  auto g = gateway();
  auto p = profile();
  p.api_key = " ";
  EXPECT_EQ(code_of([&] { g.generate(p, text_request()); }), "PROVIDER_NOT_CONFIGURED");
  p = profile();
  p.provider_model_id = "";
  EXPECT_EQ(code_of([&] { g.generate(p, text_request()); }), "PROVIDER_NOT_CONFIGURED");
  p = profile("openai_images", {{"auth", "cookie"}});
  EXPECT_EQ(code_of([&] { g.generate(p, text_request()); }), "INVALID_ADAPTER_CONFIG");
  EXPECT_TRUE(relay.requests().empty());
}

// The code depends on both status and body. A 404 carrying a model-not-found message or an error
// string is MODEL_UNAVAILABLE, while an HTML 404 or a 405 is PROTOCOL_MISMATCH, and all four are
// flagged as a mismatch. 400 splits by body into violation, unsupported option or a plain
// rejection. Anything unknown, such as 418, is PROVIDER_FAILED. The status is always carried
// through.
TEST_F(GatewayRelayTest, UpstreamStatusesAreClassified) {
  struct Case {
    int status;
    std::string body, content_type, code;
    bool mismatch;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":{"message":"model_not_found: gpt-image-1","type":"invalid_request_error"}})",
       "application/json", "MODEL_UNAVAILABLE", true},
      {404, R"({"error":"无可用渠道"})", "application/json", "MODEL_UNAVAILABLE", true},
      {404, "<html>Not Found</html>", "text/html", "PROTOCOL_MISMATCH", true},
      {405, R"({"error":{"message":"method"}})", "application/json", "PROTOCOL_MISMATCH", true},
      {401, R"({"error":{"message":"bad key"}})", "application/json", "AUTH_FAILED", false},
      {403, "", "text/plain", "AUTH_FAILED", false},
      {429, R"({"error":"slow down"})", "application/json", "RATE_LIMITED", false},
      {400, R"({"status":"violation","message":"nsfw"})", "application/json", "CONTENT_VIOLATION", false},
      {400, R"({"error":{"message":"size","type":"invalid_request_error"}})", "application/json", "UNSUPPORTED_OPTION",
       false},
      {422, R"({"error":{"code":"unsupported_option"}})", "application/json", "UNSUPPORTED_OPTION", false},
      {400, R"({"error":{"message":"no"}})", "application/json", "UPSTREAM_REJECTED", false},
      {502, "<html>bad gateway</html>", "text/html", "PROVIDER_FAILED", false},
      {418, "{}", "application/json", "PROVIDER_FAILED", false},
  };
  auto g = gateway();
  for (const auto& c : cases) {
    relay.push("/v1/images/generations", FakeAction::reply(c.status, c.body, c.content_type));
    try {
      g.generate(profile(), text_request());
      ADD_FAILURE() << c.status << " " << c.body;
    } catch (const ProviderGatewayError& e) {
      EXPECT_EQ(e.code(), c.code) << c.status << " " << c.body;
      EXPECT_EQ(e.protocol_mismatch(), c.mismatch) << c.body;
      EXPECT_EQ(e.http_status(), c.status);
    }
  }
}

// The first profile's generation_path is joined to the /v1 base to give /v1/nothing/here. Its
// model_not_found answer counts as a mismatch, and so does the second profile's plain 404, so
// detection goes on to the default profile. That makes one request per profile.
TEST_F(GatewayRelayTest, DetectionMovesOnAfterMismatchAndStopsOtherwise) {
  auto g = gateway();
  // The first profile's path answers "model not found", the second one's a
  // plain 404; the third speaks.
  auto wrong = profile("openai_images", {{"generation_path", "/nothing/here"}});
  relay.push("/v1/nothing/here", FakeAction::reply(404, R"({"error":{"message":"model_not_found"}})"));
  auto unknown = profile("structured_http", {{"request_path", "/missing"}});
  auto found = g.detect_and_test({wrong, unknown, profile()}, text_request());
  EXPECT_EQ(found.adapter_type, "openai_images");
  EXPECT_EQ(found.images.size(), 1u);
  EXPECT_EQ(relay.requests().size(), 3u);

  relay.clear_requests();
  // AUTH_FAILED is not a mismatch, so detection stops at the first profile after a single request.
  relay.push("/v1/images/generations", FakeAction::reply(401, R"({"error":"bad key"})"));
  EXPECT_EQ(code_of([&] {
              g.detect_and_test({profile(), profile("structured_http")}, text_request());
            }),
            "AUTH_FAILED");
  EXPECT_EQ(relay.requests().size(), 1u);

  // The one-shot answer queued for the wrong path was already used, so its plain 404 leaves no
  // candidate.
  EXPECT_EQ(code_of([&] { g.detect_and_test({wrong}, text_request()); }), "PROTOCOL_NOT_DETECTED");
}

// Both the profile's own key and an unrelated Bearer value are masked in the detail.
TEST_F(GatewayRelayTest, DetailsNeverCarryTheKey) {
  relay.push(
      "/v1/images/generations",
      FakeAction::reply(401, R"({"error":{"message":"key sk-test-key refused; Authorization: Bearer sk-other"}})"));
  try {
    gateway().generate(profile(), text_request());
    FAIL();
  } catch (const ProviderGatewayError& e) {
    EXPECT_EQ(e.detail(), "key *** refused; Authorization: Bearer ***");
  }
}

// reached_origin is stored as 0, 1 or null. HTML 502 and 503 give 0, while a 524 or a JSON 502
// gives 1, and an HTML 500 stays null. The info is reset before each call, so a stale value from
// an earlier call cannot pass.
TEST_F(GatewayRelayTest, ReachedOriginFollowsTheContentType) {
  struct Case {
    int status;
    std::string content_type;
    json origin;
  };
  auto g = gateway();
  for (const auto& c : std::vector<Case>{{502, "text/html", 0},
                                         {503, "text/html; charset=utf-8", 0},
                                         {524, "text/html", 1},
                                         {502, "application/json", 1},
                                         {500, "text/html", nullptr}}) {
    relay.push("/v1/images/generations",
               FakeAction::reply(c.status, c.content_type[0] == 't' ? "<html/>" : "{}", c.content_type));
    reset_last_upstream_info();
    EXPECT_EQ(code_of([&] { g.generate(profile(), text_request()); }), "PROVIDER_FAILED");
    auto info = last_upstream_info();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["http_status"], c.status);
    EXPECT_EQ((*info)["reached_origin"], c.origin) << c.status << " " << c.content_type;
  }
}

TEST_F(GatewayRelayTest, TransportFailuresHaveTheirCodes) {
  // A read that outlasts the limit, in the limit's shortest form.
  relay.push("/v1/images/generations", FakeAction::after(std::chrono::milliseconds(3000)));
  try {
    gateway(json::array({5, 0.3})).generate(profile(), text_request());
    FAIL();
  } catch (const ProviderGatewayError& e) {
    EXPECT_EQ(e.code(), "PROVIDER_TIMEOUT");
    EXPECT_EQ(std::string(e.what()), "中转请求超时（0.3 秒）");
  }
  auto info = last_upstream_info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["error_type"], "timeout");

  // A dropped connection is a generic provider failure, not a timeout.
  relay.push("/v1/images/generations", FakeAction::drop());
  EXPECT_EQ(code_of([&] { gateway().generate(profile(), text_request()); }), "PROVIDER_FAILED");

  // Nothing listens on a port that was just given up.
  fakes::LoopbackServer gone;
  // Starting a server and stopping it at once gives a port with nothing behind it, so the
  // connection is refused. The API call gets a network failure and not an address refusal, even
  // though the base URL uses plain http on a port outside the allowance.
  ASSERT_TRUE(gone.start(std::make_unique<httplib::Server>()));
  int port = gone.port();
  gone.stop();
  auto p = profile();
  p.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  try {
    gateway().generate(p, text_request());
    FAIL();
  } catch (const ProviderGatewayError& e) {
    EXPECT_EQ(e.code(), "PROVIDER_FAILED");
    EXPECT_EQ(std::string(e.what()), "中转网络请求失败");
  }
}

TEST_F(GatewayRelayTest, AuthenticationModes) {
  struct Case {
    std::string mode, header, value;
  };
  auto g = gateway();
  // Mode names are case-insensitive, and the header name follows the mode. The header modes never
  // put the key in the query.
  for (const auto& c : std::vector<Case>{{"bearer", "authorization", "Bearer sk-test-key"},
                                         {"X-Goog-Api-Key", "x-goog-api-key", "sk-test-key"},
                                         {"x-api-key", "x-api-key", "sk-test-key"}}) {
    relay.clear_requests();
    g.generate(profile("openai_images", {{"auth", c.mode}}), text_request());
    auto r = relay.requests().at(0);
    EXPECT_EQ(r.header(c.header), c.value) << c.mode;
    EXPECT_EQ(r.query.count("key"), 0u);
  }
  // The key joins the final address's query, after the configured path and
  // query, and no header carries it.
  relay.clear_requests();
  auto p = profile("openai_images", {{"auth", "query-key"}, {"generation_path", "/images/generations?mode=x"}});
  // With a trailing slash on the base and a leading slash on the path, the result is still a
  // single /v1/images/generations. The key is added after the configured mode=x.
  p.base_url += "/";
  g.generate(p, text_request());
  auto r = relay.requests().at(0);
  EXPECT_EQ(r.path, "/v1/images/generations");
  EXPECT_EQ(r.query.at("key"), "sk-test-key");
  EXPECT_EQ(r.query.at("mode"), "x");
  EXPECT_EQ(r.header("authorization"), "");
}

TEST_F(GatewayRelayTest, ResultDownloadRefusesInnerAndPlainAddresses) {
  auto g = gateway();
  const std::string tls_port = std::to_string(relay.tls_port());
  // The fake's own https file server passes only through the test allowance.
  answer_with_url(relay.file_url("a.png"));
  auto images = g.generate(profile(), text_request());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], FakeRelay::picture(7));
  relay.clear_requests();

  // Refused URLs include a private address, the plain port, http on the allowed port, ftp,
  // localhost on the plain port, the IPv4-mapped loopback on the allowed port, and a redirect to
  // the plain port. Every one gives the same bad-response code and message.
  for (const std::string& url :
       {std::string("https://10.0.0.5/x.png"), "https://127.0.0.1:" + std::to_string(relay.port()) + "/x.png",
        "http://127.0.0.1:" + tls_port + "/files/a.png", std::string("ftp://example.com/a.png"),
        "https://localhost:" + std::to_string(relay.port()) + "/files/a.png",
        "https://[::ffff:127.0.0.1]:" + tls_port + "/files/a.png",
        "https://127.0.0.1:" + tls_port + "/redirect?to=https://127.0.0.1:" + std::to_string(relay.port()) +
            "/files/a.png"}) {
    answer_with_url(url);
    try {
      g.generate(profile(), text_request());
      ADD_FAILURE() << url;
    } catch (const ProviderGatewayError& e) {
      EXPECT_EQ(e.code(), "PROVIDER_BAD_RESPONSE") << url;
      EXPECT_EQ(std::string(e.what()), "中转返回的图片地址无效") << url;
    }
  }
  // Only the redirect's first hop (an allowed endpoint) was fetched.
  auto fetched = relay.file_requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path, "/redirect");
}

TEST_F(GatewayRelayTest, ResultDownloadChecksHostListAndContent) {
  auto g = gateway();
  answer_with_url(relay.file_url("a.png"));
  try {
    // A host missing from result_allowed_hosts is named in the error. An entry that is not a host
    // name, such as "a/b", is a config error.
    g.generate(profile("openai_images", {{"result_allowed_hosts", "cdn.example.com"}}), text_request());
    FAIL();
  } catch (const ProviderGatewayError& e) {
    EXPECT_EQ(std::string(e.what()), "中转返回的图片域名不在白名单：127.0.0.1");
  }
  answer_with_url(relay.file_url("a.png"));
  EXPECT_EQ(code_of([&] {
              g.generate(profile("openai_images", {{"result_allowed_hosts", "a/b"}}), text_request());
            }),
            "INVALID_ADAPTER_CONFIG");

  struct Case {
    FakeAction action;
    std::string message;
  };
  // A non-image content type and an empty image body are both refused after the download.
  for (const auto& c : std::vector<Case>{{FakeAction::reply(200, "<html/>", "text/html"), "中转返回的内容不是图片"},
                                         {FakeAction::reply(200, "", "image/png"), "中转返回的图片内容为空"}}) {
    answer_with_url(relay.file_url("b.png"));
    relay.push("/files/b.png", c.action);
    try {
      g.generate(profile(), text_request());
      ADD_FAILURE() << c.message;
    } catch (const ProviderGatewayError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A redirect to an allowed address is followed.
  answer_with_url("https://127.0.0.1:" + std::to_string(relay.tls_port()) + "/redirect?to=/files/c.png");
  EXPECT_EQ(g.generate(profile(), text_request()).at(0), FakeRelay::picture(7));
}

TEST_F(GatewayRelayTest, HostNamesAreCheckedByEveryAddressTheyResolveTo) {
  GatewayOptions o;
  o.extra_ca_file = relay.ca_file();
  std::vector<std::string> looked_up;
  // The resolver returns one public address and one loopback address. A single internal address is
  // enough to refuse. The resolver sees the host without its port, and no file request is made.
  o.resolver = [&](const std::string& host) {
    looked_up.push_back(host);
    return std::vector<std::string>{"93.184.216.34", "127.0.0.1"};
  };
  ImageProviderGateway g(nullptr, nullptr, 5, nullptr, o);
  answer_with_url("https://images.example.com:" + std::to_string(relay.tls_port()) + "/files/a.png");
  EXPECT_EQ(code_of([&] { g.generate(profile(), text_request()); }), "PROVIDER_BAD_RESPONSE");
  EXPECT_EQ(looked_up, std::vector<std::string>{"images.example.com"});
  EXPECT_TRUE(relay.file_requests().empty());
}

TEST_F(GatewayRelayTest, DownloadConnectsToTheAddressItChecked) {
  // The system resolves localhost to where the fake listens; the check's
  // resolver says 127.0.0.2, where nothing does. Only a connection made to
  // the checked address fails.
  const std::string port = std::to_string(relay.tls_port());
  for (const auto& [address, code] :
       std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", ""}, {"127.0.0.2", "PROVIDER_FAILED"}}) {
    GatewayOptions o;
    o.extra_ca_file = relay.ca_file();
    o.test_reachable_endpoints = {address + ":" + port};
    // The copy into a is needed because structured bindings cannot be captured by a lambda before
    // C++20.
    o.resolver = [a = address](const std::string&) { return std::vector<std::string>{a}; };
    ImageProviderGateway g(nullptr, nullptr, 5, nullptr, o);
    answer_with_url("https://localhost:" + port + "/files/a.png");
    EXPECT_EQ(code_of([&] { g.generate(profile(), text_request()); }), code) << address;
  }
}

TEST_F(GatewayRelayTest, AnswersAreBounded) {
  auto o = options();
  // The 4000-character base64 string alone goes past the 2000-byte limit.
  o.max_answer_bytes = 2000;
  ImageProviderGateway g(nullptr, nullptr, 5, nullptr, o);
  relay.push("/v1/images/generations",
             FakeAction::reply(200, json{{"data", json::array({{{"b64_json", std::string(4000, 'A')}}})}}.dump()));
  EXPECT_EQ(code_of([&] { g.generate(profile(), text_request()); }), "PROVIDER_RESPONSE_TOO_LARGE");
}

TEST_F(GatewayRelayTest, AntiRewriteGuardGoesUpstreamOnly) {
  auto p = profile();
  // The guard text appears URL-encoded in the body that is sent, while the caller's prompt is left
  // unchanged.
  p.capabilities = {{"anti_rewrite", true}};
  auto request = text_request();
  gateway().generate(p, request);
  auto body = relay.requests().at(0).body;
  EXPECT_NE(body.find("Treat%20everything%20after%20this%20line"), std::string::npos) << body;
  EXPECT_EQ(request.prompt, "a red fox");
}

TEST_F(GatewayRelayTest, ProbeTakesWhatTheProviderReported) {
  json probe = json::object();
  auto request = text_request();
  // With count 2, both revised prompts are collected, and revised_prompt takes the first.
  // output_format is left out of the probe.
  request.count = 2;
  request.probe = &probe;
  gateway().generate(profile(), request);
  EXPECT_EQ(probe["model"], "gpt-image-1");
  EXPECT_EQ(probe["size"], "2048x2048");
  EXPECT_EQ(probe["quality"], "high");
  EXPECT_EQ(probe["revised_prompt"], "revised 1");
  EXPECT_EQ(probe["revised_prompts"], json::array({"revised 1", "revised 2"}));
  EXPECT_FALSE(probe.contains("output_format"));
}

}  // namespace
}  // namespace lumidrel::generation_engine
