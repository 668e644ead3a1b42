/*
 * Checks version syntax and precedence, manifest parsing and its refusals, signature checks over
 * canonical bytes, patch choice and update-URL policy, each by comparing a result or an exception
 * message. valid_manifest is the one accepted document. Every refusal case applies one edit to a
 * fresh copy and expects a single exact message, which pins down which rule reports the edit.
 * Signatures are made with a SigningKey generated for the run, and canonical_manifest_bytes gives
 * the exact bytes that are signed and checked.
 */
#include "client_update/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client_update/signing_key.hpp"
#include "client_update/version.hpp"

namespace cu = lumidrel::client_update;
using nlohmann::json;

namespace {

// FULL is the full build's digest and also the patch's result_sha256, which must match it. BASE is
// the installed digest that the patch applies to.
const std::string FULL = std::string(64, 'a');
const std::string BASE = std::string(64, 'b');

// The patch sha256 is upper-case 'C' on purpose, so that ValidManifestIsKept can check it is
// stored lower-cased.
json valid_manifest() {
  return json{{"schema_version", 1},
              {"product", "lumidrel"},
              {"version", "2.7.0"},
              {"minimum_supported_version", "2.0"},
              {"mandatory", false},
              {"release_notes", "修复若干问题"},
              {"full", {{"url", "https://updates.example.com/full"}, {"size", 10}, {"sha256", FULL}}},
              {"patches",
               {{"2.6",
                 {{"url", "https://updates.example.com/p"},
                  {"size", 5},
                  {"sha256", std::string(64, 'C')},
                  {"algorithm", "xdelta3"},
                  {"base_sha256", BASE},
                  {"result_sha256", FULL}}}}},
              {"blocked_versions", {{"2.5.1", "数据丢失"}}}};
}

// Returns the ManifestValidationError message, or "(accepted)" when parsing succeeds.
std::string refusal(const json& data) {
  try {
    cu::parse_manifest(data);
  } catch (const cu::ManifestValidationError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Accepted forms have two or three numeric parts with optional pre-release and build suffixes.
TEST(Version, SyntaxTable) {
  for (auto v : {"1.2", "1.2.3", "0.0.0", "2.7.0-beta.11", "1.0.0-x-y.0a", "2.7.0+build.5", "1.2-rc.1+001"})
    EXPECT_TRUE(cu::is_valid_version(v)) << v;
  // Refused forms include leading zeros, a "v" prefix, one or four parts, empty parts or
  // identifiers, non-ASCII text and the empty string.
  for (auto v : {"01.2.3", "1.2.3-01", "v1.2.3", "1", "1.2.3.4", "1..2", "1.2.", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                 "1.2.3-é", "", "0.00"})
    EXPECT_FALSE(cu::is_valid_version(v)) << v;
  // The string is 6 + 250 = 256 characters long and must exceed the length limit even though its
  // syntax is fine.
  EXPECT_FALSE(cu::is_valid_version("1.2.3-" + std::string(250, 'a')));
}

TEST(Version, PrecedenceFollowsTheReleaseOrder) {
  // Each strictly below the next.
  const char* ordered[] = {"1.0.0-1",       "1.0.0-alpha", "1.0.0-alpha.1", "2.7.0-beta.2",
                           "2.7.0-beta.11", "2.7.0-rc.1",  "2.7.0",         "2.10"};
  // Checks each adjacent pair in both directions, so the order is strict and never reversed.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(cu::is_newer_version(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(cu::is_newer_version(ordered[i + 1], ordered[i])) << ordered[i + 1];
  }
  // Build metadata takes no part in precedence, so neither side counts as newer.
  EXPECT_FALSE(cu::is_newer_version("2.7.0+build.5", "2.7.0"));
  EXPECT_FALSE(cu::is_newer_version("2.7.0", "2.7.0+build.5"));
  // A missing patch number compares like 0.
  EXPECT_EQ(cu::compare_versions("2.6", "2.6.0"), 0);
  // Numbers longer than any machine integer still compare as numbers.
  EXPECT_TRUE(cu::is_newer_version("1.99999999999999999999999", "1.100000000000000000000000"));
}

// The first argument is the client's current version. BLANK_VERSION is older than any release,
// while an invalid version on either side throws.
TEST(Version, BlankClientVersionIsOlderThanAnyRelease) {
  EXPECT_TRUE(cu::is_newer_version(cu::BLANK_VERSION, "0.0.1"));
  EXPECT_THROW(cu::is_newer_version("2.6", "0.00"), cu::ManifestValidationError);
  try {
    // The message names the current version, which shows that the first argument is checked as the
    // current one.
    cu::is_newer_version("01.0", "2.0");
    FAIL();
  } catch (const cu::ManifestValidationError& e) {
    EXPECT_STREQ(e.what(), "current version must be a valid semantic version");
  }
}

// Parsing keeps the fields, stores patch digests lower-cased, and reads a null blocked_versions as
// empty.
TEST(Manifest, ValidManifestIsKept) {
  auto m = cu::parse_manifest(valid_manifest());
  EXPECT_EQ(m.version, "2.7.0");
  EXPECT_EQ(m.full.size, 10u);
  ASSERT_EQ(m.patches.count("2.6"), 1u);
  EXPECT_EQ(m.patches.at("2.6").sha256, std::string(64, 'c'));  // lower-cased
  EXPECT_EQ(m.blocked_versions.at("2.5.1"), "数据丢失");
  auto without = valid_manifest();
  without["blocked_versions"] = nullptr;
  EXPECT_TRUE(cu::parse_manifest(without).blocked_versions.empty());
}

// Each case edits one field of a fresh valid manifest, and the refusal message must match exactly.
TEST(Manifest, EachRuleRefusesWithItsMessage) {
  using Edit = std::function<void(json&)>;
  struct Case {
    Edit edit;
    std::string message;
  };
  // Number-typed fields refuse bools and floats, and size must be above zero. String fields refuse
  // blank text such as "  ".
  const Case cases[] = {
      {[](json& m) { m = json::array(); }, "manifest must be an object"},
      {[](json& m) {
         // Two unknown fields are both reported, in sorted order: "another, extra".
         m["extra"] = 1;
         m["another"] = 2;
       },
       "manifest has unknown field(s): another, extra"},
      {[](json& m) { m["schema_version"] = true; }, "schema_version must be 1"},
      {[](json& m) { m["schema_version"] = 2; }, "schema_version must be 1"},
      {[](json& m) { m.erase("schema_version"); }, "manifest is missing required field schema_version"},
      {[](json& m) { m["patches"] = json::array(); }, "patches must be an object"},
      {[](json& m) { m["patches"]["02.6"] = m["patches"]["2.6"]; },
       "patch source version must be a valid semantic version"},
      {[](json& m) { m["patches"]["2.6"]["extra"] = 1; }, "patches['2.6'] has unknown field(s): extra"},
      {[](json& m) { m["patches"]["2.6"]["algorithm"] = "bsdiff"; }, "patches['2.6'].algorithm must be xdelta3"},
      {[](json& m) { m["patches"]["2.6"]["base_sha256"] = "xyz"; },
       "patches['2.6'].base_sha256 must be exactly 64 hexadecimal characters"},
      {[](json& m) { m["patches"]["2.6"]["result_sha256"] = std::string(64, 'd'); },
       "patches['2.6'].result_sha256 must match full.sha256"},
      {[](json& m) { m["full"] = "x"; }, "full must be an object"},
      {[](json& m) { m["full"].erase("url"); }, "full is missing required field url"},
      {[](json& m) { m["full"]["url"] = "  "; }, "full.url must be a non-empty string"},
      {[](json& m) { m["full"]["size"] = 5.0; }, "full.size must be a positive integer"},
      {[](json& m) { m["full"]["size"] = true; }, "full.size must be a positive integer"},
      {[](json& m) { m["full"]["size"] = 0; }, "full.size must be a positive integer"},
      {[](json& m) { m["full"]["size"] = -3; }, "full.size must be a positive integer"},
      {[](json& m) { m["full"]["sha256"] = std::string(63, 'a') + "g"; },
       "full.sha256 must be exactly 64 hexadecimal characters"},
      {[](json& m) { m["mandatory"] = "no"; }, "mandatory must be a boolean"},
      {[](json& m) { m["release_notes"] = nullptr; }, "release_notes must be a string"},
      {[](json& m) { m["product"] = ""; }, "product must be a non-empty string"},
      {[](json& m) { m["product"] = "Lumidrel"; }, "product must be exactly lumidrel"},
      {[](json& m) { m["version"] = "v2"; }, "version must be a valid semantic version"},
      {[](json& m) { m["version"] = "1.0.0-" + std::string(300, 'a'); },
       "version exceeds the maximum semantic version length"},
      {[](json& m) { m["minimum_supported_version"] = 2; }, "minimum_supported_version must be a non-empty string"},
      {[](json& m) { m["blocked_versions"] = "2.5"; }, "blocked_versions must be an object"},
      {[](json& m) {
         // The key "x" is not a valid version, so the entry is refused for its key before its
         // reason is looked at.
         m["blocked_versions"] = {{"x", "r"}};
       },
       "blocked version must be a valid semantic version"},
      {[](json& m) {
         // A reason that is only whitespace counts as empty.
         m["blocked_versions"] = {{"2.5", " "}};
       },
       "blocked_versions['2.5'] must be a non-empty string"},
  };
  // Every case starts from an unedited copy, so no two edits combine.
  for (const auto& c : cases) {
    auto m = valid_manifest();
    c.edit(m);
    EXPECT_EQ(refusal(m), c.message);
  }
}

// Oversize input, deep nesting and truncated JSON are refused, but indentation is accepted because
// parsing does not require canonical bytes.
TEST(Manifest, BytesOverTheLimitOrDeeplyNestedAreRefused) {
  std::string big = valid_manifest().dump();
  // Inserts MAX_MANIFEST_BYTES spaces before the closing brace, so the JSON stays valid but is
  // larger than the byte limit.
  big.insert(big.size() - 1, std::string(cu::MAX_MANIFEST_BYTES, ' '));
  EXPECT_THROW(cu::parse_manifest_bytes(big), cu::ManifestValidationError);
  EXPECT_THROW(cu::parse_manifest_bytes(std::string(100000, '[')), cu::ManifestValidationError);
  EXPECT_THROW(cu::parse_manifest_bytes("{\"a\":"), cu::ManifestValidationError);
  EXPECT_EQ(cu::parse_manifest_bytes(valid_manifest().dump(2)).version, "2.7.0");
}

// The signature covers the canonical bytes. Other bytes, another key's signature, a wrong
// signature length or a malformed public key all fail.
TEST(Signature, SignedBytesVerifyAndAnyChangeFails) {
  lumidrel::testing::SigningKey key, other;
  auto bytes = cu::canonical_manifest_bytes(valid_manifest());
  auto signature = key.sign(bytes);
  // Surrounding spaces and newlines around the public key text are accepted.
  EXPECT_NO_THROW(cu::verify_manifest_signature(bytes, signature, "\n " + key.public_key_text() + " \n"));

  auto fails = [&](std::string_view b, std::string_view s, std::string_view k) {
    try {
      cu::verify_manifest_signature(b, s, k);
    } catch (const cu::SignatureVerificationError& e) {
      return std::string(e.what());
    }
    return std::string("(verified)");
  };
  // A proxy that re-indents the document breaks the signature.
  EXPECT_EQ(fails(valid_manifest().dump(2), signature, key.public_key_text()),
            "manifest signature verification failed");
  EXPECT_EQ(fails(bytes, other.sign(bytes), key.public_key_text()), "manifest signature verification failed");
  // Ed25519 signatures are 64 bytes, so 63 and 65 bytes are both refused.
  EXPECT_EQ(fails(bytes, signature.substr(0, 63), key.public_key_text()), "manifest signature verification failed");
  EXPECT_EQ(fails(bytes, signature + "x", key.public_key_text()), "manifest signature verification failed");
  // 32 key bytes take 44 padded Base64 characters, so 43 characters cannot be a valid key.
  auto bad_key = fails(bytes, signature, key.public_key_text().substr(0, 43));
  EXPECT_EQ(bad_key.rfind("invalid public key: ", 0), 0u) << bad_key;
  bad_key = fails(bytes, signature, "QUJD");  // valid Base64, 3 bytes
  EXPECT_EQ(bad_key.rfind("invalid public key: ", 0), 0u) << bad_key;
  // '*' is not a Base64 character.
  bad_key = fails(bytes, signature, key.public_key_text().substr(0, 42) + "*=");
  EXPECT_EQ(bad_key.rfind("invalid public key: ", 0), 0u) << bad_key;
}

// Canonical bytes sort keys, use no whitespace and keep UTF-8 text as it is. NaN and invalid UTF-8
// make them throw.
TEST(Signature, CanonicalBytesAreSortedCompactAndRefuseNonFinite) {
  json data = {{"b", 1}, {"a", {{"d", "é"}, {"c", 1.5}}}};
  EXPECT_EQ(cu::canonical_manifest_bytes(data), "{\"a\":{\"c\":1.5,\"d\":\"é\"},\"b\":1}");
  data["n"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(cu::canonical_manifest_bytes(data), cu::UpdateManifestError);
  EXPECT_THROW(cu::canonical_manifest_bytes(json(std::string("\xff"))), cu::UpdateManifestError);
}

// A patch is chosen only when the key equals the current version exactly and its base digest
// matches the installed one, ignoring letter case. "2.6.0" does not find the "2.6" entry even
// though the two compare equal.
TEST(Manifest, PatchIsChosenByExactVersionAndInstalledDigest) {
  auto m = cu::parse_manifest(valid_manifest());
  auto upper = BASE;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(cu::choose_patch(m, "2.6", upper).has_value());
  EXPECT_FALSE(cu::choose_patch(m, "2.6.0", BASE).has_value());
  EXPECT_FALSE(cu::choose_patch(m, "2.6", FULL).has_value());
  EXPECT_FALSE(cu::choose_patch(m, "2.6", "bb").has_value());
}

// The approved host entries are trimmed, lower-cased and stripped of a trailing dot before
// matching. Both bracketed and bare IPv6 forms are listed. Accepted URLs come back normalised in
// the same way.
TEST(UrlPolicy, Table) {
  const std::vector<std::string> hosts = {" Updates.Example.COM. ", "", "[::1]", "::1"};
  struct Case {
    const char* url;
    const char* result;  // the normalised address, or the refusal
  };
  // Port 99999 is out of range, so the address cannot be parsed.
  const Case cases[] = {
      {"https://updates.example.com/a/b?x=1", "https://updates.example.com/a/b?x=1"},
      {"HTTPS://UPDATES.example.com.:8443/p", "https://updates.example.com:8443/p"},
      {"https://[::1]/p", "https://[::1]/p"},
      {"", "update URL must be a non-empty string"},
      {"http://updates.example.com/p", "update URL must use HTTPS"},
      {"ftp://updates.example.com/p", "update URL must use HTTPS"},
      {"https://u:p@updates.example.com/p", "update URL must not contain credentials"},
      {"https://updates.example.com/p#f", "update URL must not contain a fragment"},
      {"https://evil.example.com/p", "update URL host is not approved"},
      {"https://updates.example.com:99999/p", "invalid update URL: the address cannot be parsed"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = cu::validate_update_url(c.url, hosts);
    } catch (const cu::URLValidationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.url;
  }
}

}  // namespace
