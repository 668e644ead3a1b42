#include <gtest/gtest.h>

#include <cmath>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::core {
namespace {

TEST(Numbers, HalvesGoToTheEvenNeighbour) {
  struct Case {
    double in;
    long long out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
  EXPECT_EQ(elapsed_whole_seconds(10.9, 10.2), 0);
  EXPECT_EQ(elapsed_whole_seconds(10.0, 12.99), 2);
}

TEST(Numbers, PercentagesAreIndeterminateOrOneDecimalWithinRange) {
  struct Case {
    double in, out;
  } cases[] = {{-1, -1},   {-7, -1},       {-0.04, -1},    {std::nan(""), -1}, {0, 0},      {33.333, 33.3},
               {33.35, 33.4}, {99.96, 100}, {100.04, 100}, {150, 100},         {12.25, 12.2}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.in), c.out) << c.in;
}

TEST(Text, Utf8Handling) {
  EXPECT_TRUE(is_valid_utf8("使用"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_EQ(utf8_truncate("使用教程", 2), "使用");
  EXPECT_EQ(trim(" \t x y \n"), "x y");
}

TEST(Crypto, Base64UrlRoundTripAndKnownValues) {
  EXPECT_EQ(base64url_encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64url_encode("\xfb\xff", false), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  for (std::size_t n : {0u, 1u, 2u, 3u, 31u, 32u}) {
    auto b = random_bytes(n);
    EXPECT_EQ(base64url_decode(base64url_encode(b)), b);
  }
  EXPECT_THROW(base64url_decode("a*b"), std::invalid_argument);
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_EQ(random_hex(16).size(), 32u);
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
  lumidrel::testing::TempDir dir;
  auto target = dir.path() / "state.json";
  write_file_atomic(target, "first");
  write_file_atomic(target, "second");
  EXPECT_EQ(read_file(target), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "x", "y"), std::system_error);
}

}  // namespace
}  // namespace lumidrel::core
