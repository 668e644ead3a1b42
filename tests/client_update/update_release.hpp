/*
 * Builds a real release for update service tests. prepare writes /usr/bin/true as the installed
 * version A and /usr/bin/false as version B, makes an xdelta3 patch from A to B, serves both files
 * and fills in a manifest. The manifest is only served after publish, which signs its canonical
 * bytes, so every edit to it must come before publish. options wires the service to the fake
 * server and the run's key, records updater launches in launched instead of starting a process,
 * and applies patches with the real xdelta3.
 */
#pragma once
// A release for update tests: versions A (installed) and B as two real
// executables, a real xdelta3 patch from A to B, and a manifest signed with
// a key made for the run, served by the fake update server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_update/signing_key.hpp"
#include "client_update/update_service.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fakes/fake_update_server.hpp"
#include "platform/update_process.hpp"
#include "support/temp_dir.hpp"
#include "update_engine/transaction.hpp"

namespace lumidrel::testing {

namespace update_release {
namespace cu = lumidrel::client_update;
namespace fs = std::filesystem;
using lumidrel::core::read_file;
using nlohmann::json;

// The installed version, and also the key of the one patch entry, so the patch is the one that
// applies.
inline const std::string CURRENT = "2.6.1";

inline std::string sha_hex(const std::string& bytes) { return lumidrel::core::to_hex(lumidrel::core::sha256(bytes)); }

// Two real executables stand in for versions A and B, so that the patched
// candidate passes the ELF check as a real build would.
class UpdateServiceTest : public ::testing::Test {
 protected:
  // Starts the server, then builds the release; prepare needs the server for its URLs.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    prepare();
  }

  // Can run again inside one test: it clears launched and rewrites every file and the manifest, so
  // table cases start from the same release.
  void prepare() {
    launched.clear();
    exe_a = read_file("/usr/bin/true");
    exe_b = read_file("/usr/bin/false");
    installed = dir.path() / "install" / "lumidrel";
    fs::create_directories(installed.parent_path());
    // Mode 0755 keeps the installed copy executable, like a real installation.
    lumidrel::core::write_file_atomic(installed, exe_a, 0755);
    auto a = dir.path() / "a", b = dir.path() / "b", patch = dir.path() / "ab.xdelta";
    lumidrel::core::write_file_atomic(a, exe_a);
    lumidrel::core::write_file_atomic(b, exe_b);
    // xdelta3 -e encodes a patch from the source given by -s (a) to the target (b). -f overwrites
    // a patch left by an earlier prepare.
    ASSERT_EQ(lumidrel::platform::run_and_wait("/usr/bin/xdelta3",
                                               {"-f", "-e", "-s", a.string(), b.string(), patch.string()}),
              0);
    patch_bytes = read_file(patch);
    server.serve_file("/patch", patch_bytes);
    server.serve_file("/full", exe_b);
    // full describes B, and the patch keyed by CURRENT has A's digest as its base and B's digest
    // as its result.
    manifest = json{{"schema_version", 1},
                    {"product", "lumidrel"},
                    {"version", "2.7.0"},
                    {"minimum_supported_version", "2.0"},
                    {"mandatory", false},
                    {"release_notes", "修复若干问题"},
                    {"full", {{"url", server.url("/full")}, {"size", exe_b.size()}, {"sha256", sha_hex(exe_b)}}},
                    {"patches",
                     {{CURRENT,
                       {{"url", server.url("/patch")},
                        {"size", patch_bytes.size()},
                        {"sha256", sha_hex(patch_bytes)},
                        {"algorithm", "xdelta3"},
                        {"base_sha256", sha_hex(exe_a)},
                        {"result_sha256", sha_hex(exe_b)}}}}},
                    {"blocked_versions", json::object()}};
  }

  // Serves the canonical bytes and a signature over exactly those bytes, so anything served must
  // pass verification.
  void publish() {
    auto bytes = cu::canonical_manifest_bytes(manifest);
    server.serve_file("/manifest.json", bytes);
    server.serve_file("/manifest.sig", key.sign(bytes));
  }

  cu::UpdateServiceOptions options() {
    cu::UpdateServiceOptions o;
    o.current_version = CURRENT;
    o.installed_exe = installed;
    o.manifest_url = server.url("/manifest.json");
    o.signature_url = server.url("/manifest.sig");
    o.public_key_text = key.public_key_text();
    o.allowed_hosts = {"127.0.0.1"};
    o.temp_root = dir.path() / "LumidrelUpdater";
    o.manual_download_url = "https://example.com/download";
    // Records the job path instead of starting an updater, so tests can read the job file.
    o.launch_updater = [this](const fs::path& job) { launched.push_back(job); };
    o.apply_patch = [](const fs::path& installed_exe, const fs::path& patch, const fs::path& candidate) {
      lumidrel::update_engine::apply_xdelta("/usr/bin/xdelta3", installed_exe, patch, candidate);
    };
    // With background false, start returns only after the run has ended, so progress can be
    // checked right after it.
    o.background = false;
    o.fetch.allowed_hosts = o.allowed_hosts;
    o.fetch.extra_ca_file = server.certificates().ca_file().string();
    o.download.extra_ca_file = o.fetch.extra_ca_file;
    o.download.retry_unit = std::chrono::milliseconds(1);
    return o;
  }

  lumidrel::testing::SigningKey key;
  lumidrel::fakes::FakeUpdateServer server;
  lumidrel::testing::TempDir dir;
  fs::path installed;
  std::string exe_a, exe_b, patch_bytes;
  json manifest;
  std::vector<fs::path> launched;
};

}  // namespace update_release

}  // namespace lumidrel::testing
