/*
 * Checks that password hashes are stored as the iteration count, base64 salt and base64
 * PBKDF2-HMAC-SHA256 key joined by colons, and that Python's hashlib derives the same key. It also
 * checks that verify_password takes the iteration count from the stored text and returns false
 * rather than throwing for malformed text.
 */
#include "security/passwords.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "support/python_peer.hpp"

namespace lumidrel::security {
namespace {

using testing::python_output;

TEST(Passwords, HashTextMatchesPythonsPbkdf2AndVerifies) {
  const std::string password = "pässwörd 密码";
  auto stored = hash_password(password);
  // Standard base64 contains no colon, so splitting on ':' yields exactly the three fields.
  auto parts = core::split(stored, ':');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "100000");
  EXPECT_EQ(core::base64_decode(parts[1]).size(), 16u);
  EXPECT_EQ(core::base64_decode(parts[2]).size(), 32u);
  EXPECT_EQ(python_output("import sys, base64, hashlib\n"
                          "it, salt, key = sys.argv[1].split(':')\n"
                          "dk = hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode('utf-8'), base64.b64decode(salt), "
                          "int(it), 32)\n"
                          "print(base64.b64encode(dk).decode() == key)\n",
                          {stored, password}),
            "True");
  EXPECT_TRUE(verify_password(stored, password));
  // The password holds non-ASCII letters, so both sides must hash the same UTF-8 bytes; a prefix
  // of it must fail.
  EXPECT_FALSE(verify_password(stored, "pässwörd"));
}

TEST(Passwords, StoredTextsMadeByPythonWithOtherIterationsVerify) {
  auto stored = python_output(
      "import base64, hashlib, os\n"
      "salt = os.urandom(16)\n"
      "dk = hashlib.pbkdf2_hmac('sha256', b'hunter2', salt, 1234, 32)\n"
      "print('1234:' + base64.b64encode(salt).decode() + ':' + base64.b64encode(dk).decode())\n");
  // 1234 iterations differ from the default 100000, so verification must use the count written in
  // the text.
  EXPECT_TRUE(verify_password(stored, "hunter2"));
  EXPECT_FALSE(verify_password(stored, "hunter3"));
}

TEST(Passwords, SamePasswordGetsAFreshSaltEachTime) {
  auto a = hash_password("same");
  auto b = hash_password("same");
  // A fresh 16-byte salt on each call makes the two texts differ, while both still verify.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password(a, "same"));
  EXPECT_TRUE(verify_password(b, "same"));
}

TEST(Passwords, MalformedStoredTextsNeverVerifyAndNeverThrow) {
  auto good = core::split(hash_password("pw"), ':');
  // Each entry breaks one rule: two or four fields, an iteration count that is non-numeric, zero
  // or negative, or a salt or key that is not valid base64. Dropping one character from the
  // 44-character key leaves 43, which is not a multiple of four. The last key decodes to 5 bytes
  // instead of 32.
  const std::vector<std::string> bad = {
      "",
      good[0] + ":" + good[1],                             // two parts
      good[0] + ":" + good[1] + ":" + good[2] + ":extra",  // four parts
      "abc:" + good[1] + ":" + good[2],                    // iterations not a number
      "0:" + good[1] + ":" + good[2],
      "-5:" + good[1] + ":" + good[2],
      "100000:" + good[1] + ":" + good[2].substr(1),  // broken base64
      "100000:@@@@:" + good[2],
      "100000:" + good[1] + ":" + core::base64_encode("short"),
  };
  // None may verify, and EXPECT_FALSE would not catch an exception, so any throw fails the test
  // too.
  for (const auto& stored : bad) EXPECT_FALSE(verify_password(stored, "pw")) << stored;
}

}  // namespace
}  // namespace lumidrel::security
