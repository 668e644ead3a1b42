/*
 * Exercises the artifact download path against a local fake HTTPS server. Each UpdateServerTest
 * serves content under a path and builds an Artifact that carries its URL, size and SHA-256 hex
 * digest. download_artifact must fetch that Artifact into a destination, and the tests expect it
 * to pass through a .part file on the way. Tests script cuts, replies and redirects for each path,
 * then read the server's request log to count requests and check the Range each one carried. The
 * same allowed-host and CA policy also drives fetch_trusted_manifest and fetch_public_bytes, while
 * ElfCheck compares check_elf_executable's messages for this test binary and damaged copies of it.
 */
#include "client_update/download.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "client_update/signing_key.hpp"
#include "client_update/trusted_fetch.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fakes/fake_update_server.hpp"
#include "platform/process_info.hpp"
#include "support/temp_dir.hpp"

namespace cu = lumidrel::client_update;
namespace fs = std::filesystem;
using lumidrel::fakes::FakeUpdateReply;
using lumidrel::fakes::FakeUpdateServer;

namespace {

// gtest builds a fresh fixture for every test, so each test has its own server, HTTP client and
// temp directory. A failed server start stops the test before its body runs.
class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  cu::DownloadOptions options() const {
    cu::DownloadOptions o;
    o.allowed_hosts = {"127.0.0.1"};
    o.extra_ca_file = server.certificates().ca_file().string();
    o.retry_unit = std::chrono::milliseconds(1);
    return o;
  }
  // Mirrors options() for the manifest fetch functions, which take a FetchPolicy without retry
  // settings.
  cu::FetchPolicy policy() const {
    cu::FetchPolicy p;
    p.allowed_hosts = {"127.0.0.1"};
    p.extra_ca_file = server.certificates().ca_file().string();
    return p;
  }
  // Serves content at path and returns an Artifact whose size and digest match it exactly. A test
  // that wants a mismatch must edit the returned Artifact afterwards.
  cu::Artifact artifact(const std::string& path, const std::string& content) {
    server.serve_file(path, content);
    return cu::Artifact{server.url(path), content.size(), lumidrel::core::to_hex(lumidrel::core::sha256(content))};
  }
  // Turns the outcome into one string: the DownloadError message, or "(downloaded)" on success.
  // Any other exception type escapes and fails the test.
  std::string failure(const cu::Artifact& a, const fs::path& dest, cu::DownloadOptions o) {
    try {
      cu::download_artifact(client, a, dest, o);
    } catch (const cu::DownloadError& e) {
      return e.what();
    }
    return "(downloaded)";
  }

  FakeUpdateServer server;
  lumidrel::net::HttpClient client;
  lumidrel::testing::TempDir dir;
};

// Deterministic bytes that change from offset to offset: byte i is i*31 mod 251. For example, byte
// 9 is 279 mod 251 = 28. The values repeat every 251 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

// The first reply is cut after 100000 bytes. The test expects one resumed request from that
// offset, no leftover .part file, and progress that ends at the full 300000 bytes.
TEST_F(UpdateServerTest, CutConnectionResumesWithRange) {
  auto content = pattern(300000);
  auto a = artifact("/p.bin", content);
  // The cut applies to the first reply for this path; the later reply is served whole, as the
  // second request's range shows.
  server.queue_cut("/p.bin", 100000);
  std::vector<std::uint64_t> progress;
  auto o = options();
  // Records only the first callback argument, and the final check compares it with the content
  // size.
  o.progress = [&](std::uint64_t w, std::uint64_t) { progress.push_back(w); };
  auto result = cu::download_artifact(client, a, dir.path() / "p.bin", o);
  EXPECT_EQ(lumidrel::core::read_file(result.path), content);
  EXPECT_FALSE(fs::exists(dir.path() / "p.bin.part"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // An empty Range means the first request is a plain fetch from byte 0.
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=100000-");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), content.size());
}

// The second reply ignores Range and sends the whole body. The download must still equal the
// content, so those 50000 bytes cannot be appended after the 20000 already kept.
TEST_F(UpdateServerTest, ServerIgnoringRangeStartsTheFileOver) {
  auto content = pattern(50000);
  auto a = artifact("/p.bin", content);
  server.queue_cut("/p.bin", 20000);
  // honour_range=false makes this reply ignore the requested range.
  server.queue_cut("/p.bin", content.size(), /*honour_range=*/false);
  auto result = cu::download_artifact(client, a, dir.path() / "p.bin", options());
  EXPECT_EQ(lumidrel::core::read_file(result.path), content);
}

// A .part file that already holds the full, matching content is promoted to the final name without
// any request.
TEST_F(UpdateServerTest, CompletePartialFileNeedsNoNetwork) {
  auto content = pattern(1000);
  auto a = artifact("/p.bin", content);
  lumidrel::core::write_file_atomic(dir.path() / "p.bin.part", content);
  cu::download_artifact(client, a, dir.path() / "p.bin", options());
  EXPECT_EQ(lumidrel::core::read_file(dir.path() / "p.bin"), content);
  EXPECT_TRUE(server.requests().empty());
  // One larger than announced is thrown away and fetched afresh.
  lumidrel::core::write_file_atomic(dir.path() / "q.bin.part", content + "x");
  cu::download_artifact(client, artifact("/q.bin", content), dir.path() / "q.bin", options());
  // An empty Range on the first q.bin request shows the oversized .part was not resumed from.
  EXPECT_EQ(server.requests().at(0).range, "");
}

// Every case must fail with its exact message after exactly the listed number of requests, with no
// retry, and must leave nothing at the destination.
TEST_F(UpdateServerTest, RefusalsEndTheDownloadAtOnce) {
  auto content = pattern(1000);
  struct Case {
    // Scripts the server for the artifact's path (or changes the artifact).
    std::function<void(const std::string& path, cu::Artifact&)> script;
    std::string message;
    std::size_t requests;
  };
  // Request counts include redirects followed. The self-redirect case expects six requests to the
  // same path before the limit message; the plain-HTTP URL expects none at all.
  const Case cases[] = {
      {[&](const std::string& p, cu::Artifact&) {
         // One byte longer than the announced size is refused after a single request.
         server.queue_reply(p, FakeUpdateReply{200, content + "x", {}, {}});
       },
       "Artifact response body length exceeds expected size", 1},
      {[&](const std::string&, cu::Artifact& a) { a.sha256 = std::string(64, '0'); },
       "Artifact SHA-256 mismatch: expected " + std::string(64, '0') + ", got " +
           lumidrel::core::to_hex(lumidrel::core::sha256(content)),
       1},
      {[&](const std::string& p, cu::Artifact&) {
         // set_reply, unlike queue_reply, answers every request to p, so the redirect to itself
         // never ends on its own.
         server.set_reply(p, FakeUpdateReply{302, "", {{"Location", p}}, {}});
       },
       "Artifact redirect limit exceeded", 6},
      {[&](const std::string& p, cu::Artifact&) {
         // The target is the same server under a host name that is not in allowed_hosts, so the
         // redirect is refused by host.
         server.queue_reply(p, FakeUpdateReply{302, "", {{"Location", "https://localhost" + p}}, {}});
       },
       "Artifact host is not allowed: localhost", 1},
      {[&](const std::string& p, cu::Artifact&) {
         server.queue_reply(p, FakeUpdateReply{302, "", {}, {}});
       },
       "Artifact redirect has no Location header", 1},
      {[&](const std::string& p, cu::Artifact&) {
         // A 404 counts as a refusal rather than a transient status, so it gets one request only.
         server.queue_reply(p, FakeUpdateReply{404, "", {}, {}});
       },
       "Artifact request returned HTTP 404", 1},
      {[&](const std::string&, cu::Artifact& a) { a.url = "http://127.0.0.1/p.bin"; }, "Artifact URL must use HTTPS",
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path and destination, so replies queued or set for one case never
    // reach another.
    auto path = "/case" + std::to_string(n++) + ".bin";
    auto dest = dir.path() / path.substr(1);
    // The request log accumulates over all cases, so each case counts only the requests made after
    // this point.
    auto before = server.requests().size();
    auto a = artifact(path, content);
    // The script runs after artifact(), so it can override the served reply or overwrite fields of
    // the Artifact.
    c.script(path, a);
    EXPECT_EQ(failure(a, dest, options()), c.message);
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.message;
    // Nothing that failed its checks takes the final name.
    EXPECT_FALSE(fs::exists(dest)) << c.message;
  }
}

// The .part file holds 10 bytes, so a resume starts at offset 10. The reply's Content-Range starts
// at 11 instead, and the test expects this to be refused after that one request.
TEST_F(UpdateServerTest, WrongContentRangeFailsWithoutRetry) {
  auto content = pattern(1000);
  auto a = artifact("/p.bin", content);
  lumidrel::core::write_file_atomic(dir.path() / "p.bin.part", content.substr(0, 10));
  server.queue_reply("/p.bin", FakeUpdateReply{206, content.substr(11), {{"Content-Range", "bytes 11-999/1000"}}, {}});
  EXPECT_EQ(failure(a, dir.path() / "p.bin", options()), "Artifact response has invalid Content-Range");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Two 503 replies followed by the served file give 3 requests and a success. Three 503 replies
// exhaust the default attempts, and the message starts with the attempt count.
TEST_F(UpdateServerTest, TransientStatusesAreRetriedThenGiveUp) {
  auto content = pattern(1000);
  auto a = artifact("/p.bin", content);
  server.queue_reply("/p.bin", FakeUpdateReply{503, "", {}, {}});
  server.queue_reply("/p.bin", FakeUpdateReply{503, "", {}, {}});
  cu::download_artifact(client, a, dir.path() / "p.bin", options());
  EXPECT_EQ(server.requests().size(), 3u);

  for (int i = 0; i < 3; ++i) server.queue_reply("/q.bin", FakeUpdateReply{503, "", {}, {}});
  auto msg = failure(artifact("/q.bin", content), dir.path() / "q.bin", options());
  // rfind with position 0 is a prefix test: it returns 0 only if msg starts with that text.
  EXPECT_EQ(msg.rfind("Artifact download failed after 3 attempts", 0), 0u) << msg;
  auto o = options();
  o.retries = 0;
  // retries of 0 is refused with its own message.
  EXPECT_EQ(failure(a, dir.path() / "r.bin", o), "retries must be at least 1");
}

// The manifest is reached through a 301 redirect from /start.json and then verified against the
// signature at /m.sig. Redirect loops, scheme changes, oversize bodies and signatures over other
// bytes each fail.
TEST_F(UpdateServerTest, TrustedManifestFollowsRedirectsOnlyWithinPolicy) {
  lumidrel::testing::SigningKey key;
  // The manifest is built as a string so that the signed bytes are exactly the bytes served.
  std::string manifest = R"({"schema_version":1,"product":"lumidrel","version":"2.7.0",)"
                         R"("minimum_supported_version":"2.0","mandatory":false,"release_notes":"",)"
                         R"("full":{"url":")" +
                         server.url("/full") + R"(","size":3,"sha256":")" + std::string(64, 'a') +
                         R"("},"patches":{}})";
  server.serve_file("/m.json", manifest);
  server.serve_file("/m.sig", key.sign(manifest));
  server.queue_reply("/start.json", FakeUpdateReply{301, "", {{"Location", "/m.json"}}, {}});
  auto m = cu::fetch_trusted_manifest(client, server.url("/start.json"), server.url("/m.sig"), key.public_key_text(),
                                      policy());
  EXPECT_EQ(m.version, "2.7.0");

  // Returns the UpdateManifestError message, or "(fetched)" when the fetch succeeds.
  auto fetch_failure = [&](const std::string& path, std::size_t limit) {
    try {
      cu::fetch_public_bytes(client, server.url(path), limit, policy());
    } catch (const cu::UpdateManifestError& e) {
      return std::string(e.what());
    }
    return std::string("(fetched)");
  };
  // A permanent self-redirect must stop at the metadata redirect limit.
  server.set_reply("/loop", FakeUpdateReply{302, "", {{"Location", "/loop"}}, {}});
  EXPECT_EQ(fetch_failure("/loop", 100), "update metadata redirect limit exceeded");
  // A redirect to plain http on port 1 must be refused for its scheme.
  server.queue_reply("/away", FakeUpdateReply{302, "", {{"Location", "http://127.0.0.1:1/m.json"}}, {}});
  EXPECT_EQ(fetch_failure("/away", 100), "update URL must use HTTPS");
  // A limit one byte below the manifest's size must refuse the body.
  EXPECT_EQ(fetch_failure("/m.json", manifest.size() - 1), "update metadata response is too large");
  // A signature over other bytes fails the whole retrieval.
  server.serve_file("/m.sig", key.sign(manifest + " "));
  EXPECT_THROW(
      cu::fetch_trusted_manifest(client, server.url("/m.json"), server.url("/m.sig"), key.public_key_text(), policy()),
      cu::SignatureVerificationError);
}

// ---- the ELF check ---------------------------------------------------------

class ElfCheck : public ::testing::Test {
 protected:
  // Writes bytes to a fixed file in the temp directory and returns the validation message, or
  // "(accepted)".
  std::string refusal(const std::string& bytes) {
    auto p = dir.path() / "candidate";
    lumidrel::core::write_file_atomic(p, bytes);
    try {
      cu::check_elf_executable(p);
    } catch (const cu::DownloadValidationError& e) {
      return e.what();
    }
    return "(accepted)";
  }
  lumidrel::testing::TempDir dir;
};

// The running test binary is the reference good x86-64 little-endian ELF executable. Each variant
// below changes one header byte or the length.
TEST_F(ElfCheck, AcceptsOurOwnProgramsAndRefusesDamagedOnes) {
  auto self = lumidrel::core::read_file(lumidrel::platform::executable_path());
  EXPECT_EQ(refusal(self), "(accepted)");
  // Cutting off the last 100 bytes may leave either some section or program data outside the file,
  // depending on the binary's layout. Either message is accepted.
  EXPECT_EQ(refusal(self.substr(0, self.size() - 100)).find("outside the file") != std::string::npos ||
                refusal(self.substr(0, self.size() - 100)).find("bounds") != std::string::npos,
            true)
      << refusal(self.substr(0, self.size() - 100));
  // 40 bytes is shorter than the 64-byte header of a 64-bit ELF file.
  EXPECT_EQ(refusal(self.substr(0, 40)), "Artifact has no valid ELF header");
  EXPECT_EQ(refusal("#!/bin/sh\necho this is text, not a program at all, but long enough\n"),
            "Artifact has no valid ELF header");
  auto thirty_two = self;
  // Byte 4 is the ELF class, and 1 marks a 32-bit file.
  thirty_two[4] = 1;
  EXPECT_EQ(refusal(thirty_two), "Artifact is not a 64-bit ELF executable");
  auto big_endian = self;
  // Byte 5 is the data encoding, and 2 marks big-endian.
  big_endian[5] = 2;
  EXPECT_EQ(refusal(big_endian), "Artifact is not a little-endian ELF executable");
  auto object = self;
  // e_type is two little-endian bytes at offset 16, so this sets it to 1.
  object[16] = 1;  // ET_REL
  EXPECT_EQ(refusal(object), "Artifact has an invalid ELF type: 1");
  auto arm = self;
  // e_machine is two little-endian bytes at offset 18.
  arm[18] = static_cast<char>(183);  // AArch64
  EXPECT_EQ(refusal(arm), "Artifact is not an x86-64 executable: machine 183");
  auto far_table = self;
  // e_shoff is eight little-endian bytes at offsets 40 to 47, so 0x7f in its top byte makes the
  // offset at least 0x7f shifted left by 56 bits.
  far_table[47] = 0x7f;  // section table offset far past the end
  EXPECT_EQ(refusal(far_table), "Artifact has invalid ELF section header bounds");
}

// The last argument turns the ELF structure check on. "hello" matches size and digest, so it
// passes with false and is refused with true.
TEST_F(ElfCheck, ValidateFileChecksSizeThenDigestThenStructure) {
  auto p = dir.path() / "f";
  lumidrel::core::write_file_atomic(p, "hello");
  auto digest = lumidrel::core::to_hex(lumidrel::core::sha256("hello"));
  EXPECT_NO_THROW(cu::validate_file(p, 5, digest, false));
  try {
    // Both the size and the structure are wrong here, and the size message wins, which fixes the
    // order of the checks.
    cu::validate_file(p, 6, digest, true);
    FAIL();
  } catch (const cu::DownloadValidationError& e) {
    EXPECT_STREQ(e.what(), "Artifact size mismatch: expected 6, got 5");
  }
  EXPECT_THROW(cu::validate_file(p, 5, digest, true), cu::DownloadValidationError);
  // The file digest must equal the in-memory digest of the same bytes.
  EXPECT_EQ(cu::sha256_file(p), digest);
}

}  // namespace
