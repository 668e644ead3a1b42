/*
 * Checks the Fernet class against Python's cryptography package in both directions and byte for
 * byte, then checks that altered, foreign or malformed tokens and badly formed keys are refused.
 * Each interop test passes keys, tokens or hex-encoded plaintexts to a Python script through
 * python_output and compares what it prints. Hex keeps binary and non-ASCII plaintexts intact on
 * the command line.
 */
#include "security/fernet.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/crypto.hpp"
#include "support/python_peer.hpp"

namespace lumidrel::security {
namespace {

using testing::python_output;

// Block-boundary lengths, non-ASCII text and bytes that are not text at all.
const std::vector<std::string> kPlaintexts = {
    "",
    "a",
    std::string(15, 'x'),
    std::string(16, 'y'),
    std::string(17, 'z'),
    "密码 secret ✓",
    std::string("\x00\xff\x80 binary\n", 11),
    std::string(1000, 'q'),
};

TEST(Fernet, TokensWeMakeDecryptWithPythonCryptography) {
  auto key = Fernet::generate_key();
  // 44 characters is the padded URL-safe base64 form of a 32-byte key: ceil(32/3) = 11 groups of 4
  // characters.
  ASSERT_EQ(key.size(), 44u);
  Fernet f(key);
  std::vector<std::string> args{key};
  for (const auto& p : kPlaintexts) args.push_back(f.encrypt(p));
  // The script prints the hex of each decrypted token, space separated and in argument order, so
  // the expected string below is built the same way.
  auto out = python_output(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "f = Fernet(sys.argv[1].encode())\n"
      "print(' '.join(f.decrypt(t.encode()).hex() for t in sys.argv[2:]))\n",
      args);
  std::string expected;
  // (i ? " " : "") puts a space before every entry but the first, matching Python's ' '.join.
  for (std::size_t i = 0; i < kPlaintexts.size(); ++i) expected += (i ? " " : "") + core::to_hex(kPlaintexts[i]);
  EXPECT_EQ(out, expected);
}

TEST(Fernet, TokensPythonMakesDecryptWithOurs) {
  std::vector<std::string> args;
  for (const auto& p : kPlaintexts) args.push_back(core::to_hex(p));
  // The first printed line is the key Python generated, and each following line is one token in
  // plaintext order.
  auto out = python_output(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "key = Fernet.generate_key()\n"
      "f = Fernet(key)\n"
      "print(key.decode())\n"
      "for h in sys.argv[1:]: print(f.encrypt(bytes.fromhex(h)).decode())\n",
      args);
  std::istringstream lines(out);
  std::string key;
  std::getline(lines, key);
  Fernet f(key);
  for (const auto& p : kPlaintexts) {
    std::string token;
    // ASSERT rather than EXPECT, because a missing line means Python printed fewer tokens and
    // later reads would be out of step.
    ASSERT_TRUE(std::getline(lines, token));
    EXPECT_EQ(f.decrypt(token), p);
  }
}

// With the timestamp and IV fixed, nothing random is left, so equal strings show the same layout,
// padding and MAC. _encrypt_from_parts is the Python library's internal entry point that takes
// those two inputs.
TEST(Fernet, SameTimestampAndIvGiveExactlyPythonsToken) {
  auto key = Fernet::generate_key();
  std::string iv = core::random_bytes(16);
  const std::uint64_t ts = 1700000000;
  auto ours = Fernet(key).encrypt_at("byte for byte", ts, iv);
  auto theirs = python_output(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "f = Fernet(sys.argv[1].encode())\n"
      "print(f._encrypt_from_parts(b'byte for byte', int(sys.argv[2]), bytes.fromhex(sys.argv[3])).decode())\n",
      {key, std::to_string(ts), core::to_hex(iv)});
  EXPECT_EQ(ours, theirs);
}

TEST(Fernet, EveryFlippedBitIsRefused) {
  Fernet f(Fernet::generate_key());
  // Working on the decoded bytes lets every bit be flipped, covering the version byte, timestamp,
  // IV, ciphertext and MAC. Re-encoding keeps each altered token valid base64, so the refusal must
  // come from the token check itself.
  auto raw = core::base64url_decode(f.encrypt("do not touch"));
  for (std::size_t byte = 0; byte < raw.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto altered = raw;
      altered[byte] = static_cast<char>(altered[byte] ^ (1 << bit));
      // The streamed byte and bit name the position that was wrongly accepted if one ever
      // decrypts.
      EXPECT_THROW(f.decrypt(core::base64url_encode(altered)), InvalidToken) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(Fernet, ForeignAndMalformedTokensAreRefused) {
  Fernet f(Fernet::generate_key());
  auto good = f.encrypt("x");
  auto raw = core::base64url_decode(good);
  // "header only" keeps 25 bytes, which are the version byte, 8-byte timestamp and 16-byte IV of
  // the Fernet layout, with no ciphertext or MAC. "truncated" drops only the last MAC byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another key", Fernet(Fernet::generate_key()).encrypt("x")},
      {"empty", ""},
      {"not base64", "%%%%"},
      {"truncated", core::base64url_encode(raw.substr(0, raw.size() - 1))},
      {"header only", core::base64url_encode(raw.substr(0, 25))},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_THROW(f.decrypt(token), InvalidToken) << name;
    // can_decrypt must agree with decrypt, returning false rather than throwing in every case.
    EXPECT_FALSE(f.can_decrypt(token)) << name;
  }
  EXPECT_TRUE(f.can_decrypt(good));
}

TEST(Fernet, OnlyThirtyTwoByteUrlSafeKeysAreAccepted) {
  // Each key must make the constructor throw std::invalid_argument. The cases are empty, not
  // base64, decoding to 31 or 33 bytes, or the right length without padding.
  const std::vector<std::string> bad = {
      "",
      "short",
      core::base64url_encode(std::string(31, 'k')),
      core::base64url_encode(std::string(33, 'k')),
      core::base64url_encode(std::string(32, 'k'), false),  // padding missing
  };
  for (const auto& k : bad) EXPECT_THROW(Fernet{k}, std::invalid_argument) << k;
  // A trailing newline, such as a key read whole from a file may carry, is accepted.
  EXPECT_NO_THROW(Fernet(core::base64url_encode(std::string(32, 'k')) + "\n"));
}

}  // namespace
}  // namespace lumidrel::security
