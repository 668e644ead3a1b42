/*
 * Checks how settings are built from an injected environment map instead of the process
 * environment. resolve_settings returns a Settings value whose derived accessors (allowed origins,
 * update manifest and signature addresses, update hosts, websocket host suffixes) follow the port
 * and base addresses it read. resolve_admin_server_url and reapply_config_admin_url combine the
 * environment with a value from the config file. resolve_paths picks the webview profile folder
 * from the first platform variable that is set. The remaining tests pin the workflow and
 * rate-limit tables, the version text, registrable-domain extraction and the shortening done by
 * Timings::scaled.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "support/env_map.hpp"

namespace lumidrel::config {
namespace {

using testing::EnvMap;

// With an empty map every value takes its default. The origin list pairs the two loopback host
// names with port 5000, the seed password stays empty, and rate limiting stays on.
TEST(Settings, DefaultsWithNoEnvironment) {
  auto env = EnvMap();
  auto s = resolve_settings(env);
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.seed_account, "admin");
  EXPECT_TRUE(s.seed_password.empty());
  EXPECT_FALSE(s.tutorial_from_env);
  EXPECT_EQ(resolve_admin_server_url(s, std::nullopt, env), std::string(DEFAULT_ADMIN_SERVER_URL));
  EXPECT_EQ(s.allowed_origins(), (std::vector<std::string>{"http://127.0.0.1:5000", "http://localhost:5000"}));
  EXPECT_EQ(s.update_manifest_url(), std::string(DEFAULT_ADMIN_SERVER_URL) + "/updates/lumidrel/manifest.json");
  EXPECT_EQ(s.allowed_update_hosts, (std::vector<std::string>{"admin.lumidrel.app"}));
  EXPECT_FALSE(rate_limit_disabled(env));
}

// Each case passes the same map to both resolve_settings and resolve_admin_server_url. The cases
// show the precedence. ADMIN_SERVER_URL, when present even if empty, wins and is kept as written,
// trailing slash included. Otherwise a non-empty file value is used with its trailing slashes
// stripped. An empty or absent file value falls back to the default, which
// LUMIDREL_DEFAULT_ADMIN_SERVER_URL can replace; that replacement is stripped too.
TEST(Settings, AdminAddressPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    // The value read from the config file; nullopt when the file gives none.
    std::optional<std::string> file;
    std::string expected;
  } cases[] = {
      {{}, "https://file.example/", "https://file.example"},
      {{}, "", std::string(DEFAULT_ADMIN_SERVER_URL)},
      {{{"ADMIN_SERVER_URL", "http://env.example/"}}, "https://file.example", "http://env.example/"},
      // Present but empty switches the administration server off.
      {{{"ADMIN_SERVER_URL", ""}}, "https://file.example", ""},
      {{{"LUMIDREL_DEFAULT_ADMIN_SERVER_URL", "http://127.0.0.1:9/"}}, std::nullopt, "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto env = EnvMap(c.env);
    EXPECT_EQ(resolve_admin_server_url(resolve_settings(env), c.file, env), c.expected);
  }

  // AdminAddress holds the live address that a reload updates. A reloaded file value is stripped
  // the same way as at start-up. When ADMIN_SERVER_URL is set, the address is left untouched, and
  // the second call shows that even an empty variable blocks the reload.
  AdminAddress address;
  address.set("https://start.example");
  reapply_config_admin_url(address, "https://reloaded.example/", EnvMap());
  EXPECT_EQ(address.get(), "https://reloaded.example");
  reapply_config_admin_url(address, "https://again.example", EnvMap({{"ADMIN_SERVER_URL", ""}}));
  EXPECT_EQ(address.get(), "https://reloaded.example") << "the environment keeps precedence on reload";
}

TEST(Settings, EnvironmentValuesAndOverrides) {
  auto env = EnvMap({{"LUMIDREL_PORT", "5123"},
                     {"SEED_ACCOUNT", "root"},
                     {"SEED_PASSWORD", "pw"},
                     {"TUTORIAL_FILE_PATH", "   "},
                     {"CLIENT_EDGE_UPLOAD_GATEWAY_URL", "  https://edge.example  "},
                     {"LUMIDREL_TEST_EXTRA_CA_FILE", " /tmp/test-ca.pem "},
                     {"LUMIDREL_UPDATE_BASE_URL", "http://127.0.0.1:7000/"},
                     {"DISABLE_RATE_LIMIT", "1"}});
  auto s = resolve_settings(env);
  EXPECT_EQ(s.port, 5123);
  // The second origin is the localhost form, which follows the overridden port.
  EXPECT_EQ(s.allowed_origins()[1], "http://localhost:5123");
  EXPECT_EQ(s.seed_account, "root");
  EXPECT_EQ(s.seed_password, "pw");
  EXPECT_FALSE(s.tutorial_from_env) << "a blank TUTORIAL_FILE_PATH counts as absent";
  EXPECT_EQ(s.tutorial_file_path, std::string(LEGACY_TUTORIAL_FILE_PATH));
  EXPECT_EQ(s.edge_upload_gateway_url, "https://edge.example");
  EXPECT_EQ(s.test_extra_ca_file, "/tmp/test-ca.pem");
  EXPECT_EQ(resolve_settings(EnvMap()).test_extra_ca_file, "") << "the system's store alone unless a test says so";
  EXPECT_EQ(s.update_signature_url(), "http://127.0.0.1:7000/updates/lumidrel/manifest.sig");
  EXPECT_EQ(s.allowed_update_hosts, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_TRUE(rate_limit_disabled(env));
  // "1" turns rate limiting off, but "true" does not.
  EXPECT_FALSE(rate_limit_disabled(EnvMap({{"DISABLE_RATE_LIMIT", "true"}})));

  // The port must be the whole text and a usable port number. Zero, a value above 65535, trailing
  // characters and a leading sign each throw invalid_argument instead of falling back to 5000.
  for (const char* bad : {"0", "70000", "50x", "-1"})
    EXPECT_THROW(resolve_settings(EnvMap({{"LUMIDREL_PORT", bad}})), std::invalid_argument) << bad;
}

// resolve_paths takes the install root and the map. The profile folder comes from the first set
// variable among LOCALAPPDATA, APPDATA and XDG_DATA_HOME. Failing those it uses HOME plus
// .local/share, and with none set it sits under the install root. Uploads and static files stay
// under the root in every case.
TEST(Paths, ProfileFolderFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}}, "/l/Lumidrel/webview"},
      {{{"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}}, "/a/Lumidrel/webview"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Lumidrel/webview"},
      {{{"HOME", "/h"}}, "/h/.local/share/Lumidrel/webview"},
      {{}, "/opt/q/Lumidrel/webview"},
  };
  for (const auto& c : cases) {
    auto p = resolve_paths("/opt/q", EnvMap(c.env));
    EXPECT_EQ(p.webview_storage_path, c.expected);
    EXPECT_EQ(p.upload_dir, "/opt/q/uploads");
    EXPECT_EQ(p.static_dir, "/opt/q/static");
  }
}

// Pins the table contents: six tools, the image input node looked up per workflow, no run-endpoint
// entry for ultra_upscale, and the per-action rate-limit budgets. An unknown action throws rather
// than getting a default budget. version_text trims its input and turns blank text into 0.00.
TEST(Tables, WorkflowTablesAndBudgets) {
  EXPECT_EQ(TOOLS.size(), 6u);
  EXPECT_EQ(RH_WORKFLOW_MAP.at("ultra_upscale"), "2100985829605859329");
  EXPECT_EQ(rh_image_node_for("old_photo_restore"), "248");
  EXPECT_EQ(rh_image_node_for("hd_backup"), "15");
  EXPECT_EQ(RH_WORKFLOW_RUN_ENDPOINT_MAP.count("ultra_upscale"), 0u);
  EXPECT_EQ(RH_WORKFLOW_NODE_PARAM_MAP.at("old_photo_restore").size(), 4u);
  EXPECT_EQ(rate_limit_budget("reset_password"), 5);
  EXPECT_EQ(rate_limit_budget("upload"), 20);
  EXPECT_EQ(rate_limit_budget("img2img"), 120);
  EXPECT_THROW(rate_limit_budget("nope"), std::invalid_argument);
  EXPECT_EQ(version_text("  "), "0.00");
  EXPECT_EQ(version_text(" 2.6.1 "), "2.6.1");
}

// The feed check accepts the service's whole domain, derived from wherever
// the service is; tests that move the service to 127.0.0.1 move the check too.
TEST(Settings, FeedHostsFollowTheServiceDomain) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"https://www.runninghub.cn", "runninghub.cn"},
      {"https://WWW.RunningHub.ai:8443/openapi?x=1", "runninghub.ai"},
      {"https://a.b.runninghub.cn.", "runninghub.cn"},
      {"runninghub.cn", "runninghub.cn"},
      {"http://localhost:9000", "localhost"},
      {"http://127.0.0.1:41234", "127.0.0.1"},
      {"http://10.1.2.3", "10.1.2.3"},
      {"http://[::1]:8080/", "::1"},
      {"https://user@api.example.org/x", "example.org"},
  };
  // registrable_domain lower-cases the host and drops scheme, user info, port, path, query and a
  // trailing dot. It keeps the last two labels, so a.b.runninghub.cn. becomes runninghub.cn.
  // Loopback names and IPv4 addresses come back whole, and a bracketed IPv6 literal loses its
  // brackets.
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.input), c.expected) << c.input;

  EXPECT_EQ(resolve_settings(EnvMap()).allowed_ws_host_suffixes, (std::vector<std::string>{"runninghub.cn"}));
  auto local = resolve_settings(EnvMap({{"LUMIDREL_RH_BASE", "http://127.0.0.1:5123/"}}));
  EXPECT_EQ(local.allowed_ws_host_suffixes, (std::vector<std::string>{"127.0.0.1"}));
}

// The RunningHub limits and back-off shrink with the rest, so tests of the
// cloud client never sit through their real seconds.
TEST(Timings, ScaledShortensTheRunningHubLimits) {
  // Each expectation is the default times 0.01, so the 300 ms request timeout here stands for a 30
  // s default. A test that waits for a timeout therefore takes a hundredth of the real time.
  Timings t = Timings{}.scaled(0.01);
  EXPECT_EQ(t.rh_request_timeout, std::chrono::milliseconds(300));
  EXPECT_EQ(t.rh_long_request_timeout, std::chrono::milliseconds(600));
  EXPECT_EQ(t.rh_queue_status_timeout, std::chrono::milliseconds(100));
  EXPECT_EQ(t.rh_retry_pause_step, std::chrono::milliseconds(5));
  EXPECT_EQ(t.rh_retry_pause_max, std::chrono::milliseconds(20));
  EXPECT_EQ(t.rh_download_timeout, std::chrono::milliseconds(600));
  EXPECT_EQ(t.rh_download_retry_step, std::chrono::milliseconds(5));
  EXPECT_EQ(t.rh_download_retry_max, std::chrono::milliseconds(20));
  EXPECT_EQ(t.rh_queue_full_wait_base, std::chrono::milliseconds(20));
  EXPECT_EQ(t.rh_queue_full_wait_step, std::chrono::milliseconds(10));
  EXPECT_EQ(t.rh_queue_full_wait_max, std::chrono::milliseconds(60));
  EXPECT_EQ(t.rh_submit_retry_pause, std::chrono::milliseconds(30));
  EXPECT_EQ(t.realtime_receive_timeout, std::chrono::milliseconds(100));
  EXPECT_EQ(t.realtime_reconnect_pause_max, std::chrono::milliseconds(50));
}

// The retry-delay arrays are scaled element by element, and all three arrays end up holding the
// same two delays.
TEST(Timings, ScaledShortensTheImageGenerationLimitsAndRetryPauses) {
  Timings t = Timings{}.scaled(0.01);
  EXPECT_EQ(t.image_generation_submit_read_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(t.image_generation_status_read_timeout, std::chrono::milliseconds(600));
  EXPECT_EQ(t.image_generation_download_read_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(t.image_generation_upload_connect_timeout, std::chrono::milliseconds(50));
  EXPECT_EQ(t.image_generation_upload_read_timeout, std::chrono::milliseconds(900));
  using Delays = std::array<std::chrono::milliseconds, 2>;
  const Delays scaled{std::chrono::milliseconds(7), std::chrono::milliseconds(20)};
  EXPECT_EQ(t.image_generation_status_read_retry_delays, scaled);
  EXPECT_EQ(t.image_generation_download_read_retry_delays, scaled);
  EXPECT_EQ(t.image_generation_edge_grant_retry_delays, scaled);
}

// The local upscaler limits use the same factor, so a hung local upscale in a test gives up after
// 6 s rather than the full limit.
TEST(Timings, ScaledShortensTheLocalUpscalerLimits) {
  Timings t = Timings{}.scaled(0.01);
  EXPECT_EQ(t.local_upscale_time_limit, std::chrono::milliseconds(6000));
  EXPECT_EQ(t.local_upscale_cancel_check, std::chrono::milliseconds(1));
  EXPECT_EQ(t.local_upscale_reader_grace, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace lumidrel::config
