/*
 * Tests the core helpers directly with literal inputs: rounding and percentages, UTF-8 validation,
 * length and truncation, the email check, strict base64 and base64url, HMAC and constant-time
 * comparison, atomic file writes and moves, JSON member access and truthiness, and content types
 * by extension. The email check is also compared with a reference regular expression over many
 * random short texts. The file tests each work in a fresh TempDir, so a directory listing shows
 * exactly what the helpers left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::core {
namespace {

// round_half_even sends exact halves to the even neighbour, the same way for negatives, while
// values just off the half round normally. elapsed_whole_seconds(start, end) keeps only whole
// seconds: 12.99 - 10.0 gives 2, and a difference under one second, even a negative one, gives 0.
TEST(Numbers, HalvesGoToTheEvenNeighbour) {
  struct Case {
    double in;
    long long out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
  EXPECT_EQ(elapsed_whole_seconds(10.9, 10.2), 0);
  EXPECT_EQ(elapsed_whole_seconds(10.0, 12.99), 2);
}

// progress_percent maps any negative input, even -0.04, and NaN to -1 for an indeterminate state.
// It caps values at 100 and otherwise rounds to one decimal with halves to even. So 33.35 becomes
// 33.4 (334 is even), 12.25 becomes 12.2 (122 is even), and 99.96 rounds up to 100.
TEST(Numbers, PercentagesAreIndeterminateOrOneDecimalWithinRange) {
  struct Case {
    double in, out;
  } cases[] = {{-1, -1},      {-7, -1},     {-0.04, -1},   {std::nan(""), -1}, {0, 0},       {33.333, 33.3},
               {33.35, 33.4}, {99.96, 100}, {100.04, 100}, {150, 100},         {12.25, 12.2}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.in), c.out) << c.in;
}

// utf8_truncate counts code points, not bytes, so each kept character here takes three bytes. trim
// removes tabs and newlines as well as spaces, but keeps the inner space.
TEST(Text, Utf8Handling) {
  EXPECT_TRUE(is_valid_utf8("使用"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(utf8_truncate("使用教程", 2), "使用");
  EXPECT_EQ(trim(" \t x y \n"), "x y");
}

// The cases show the rules. The local part uses letters, digits and ._%+-. There is exactly one @.
// The domain uses letters, digits, dots and hyphens in any order, then a last dot and two or more
// ASCII letters. The whole text must match. The total is capped at 254 characters: 64 + 1 + 186 +
// 3 passes, and one more b fails.
TEST(Text, EmailCheck) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"a@b.co", true},
      {"Ann.Lee_1%x+y-z@mail-1.example.COM", true},
      {"a@b.c.de", true},
      {"a@.b.cd", true},  // the domain's characters may come in any order
      {"a@b..cd", true},
      {"-@--.cd", true},
      {"a@b.c", false},   // top level shorter than two letters
      {"a@b.c1", false},  // top level of letters only
      {"a@bcd", false},   // no dot in the domain
      {"a@.cd", false},   // nothing before the last dot
      {"@b.cd", false},
      {"a@", false},
      {"a", false},
      {"", false},
      {"a@b@c.de", false},
      {"a b@c.de", false},
      {"a@b_c.de", false},
      {"a@b.cd ", false},            // the whole text must match
      {"\xe5\xbc\xa0@b.cd", false},  // non-ASCII
      {"a@b.c\xc3\xa9", false},
      {std::string(64, 'a') + "@" + std::string(186, 'b') + ".cd", true},   // 254 characters
      {std::string(64, 'a') + "@" + std::string(187, 'b') + ".cd", false},  // 255
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.text), c.valid) << c.text;

  // GCC's regular-expression matcher recursed once per character here, so an
  // address this long overflowed the request thread's stack.
  EXPECT_FALSE(is_valid_email(std::string(300'000, 'a') + "@b.cd"));
  // Both over-long texts exceed the 254-character cap, with the long run once in the local part
  // and once in the domain. Each must simply come back false.
  EXPECT_FALSE(is_valid_email("a@" + std::string(300'000, 'b') + ".cd"));
}

// Below the length limit the check takes exactly what the address pattern
// takes: random short texts made of the pieces that matter, run through both.
TEST(Text, EmailCheckAgreesWithThePattern) {
  // std::regex_match anchors the reference pattern to the whole text, matching the whole-text rule
  // of is_valid_email. The pieces mix valid characters, an invalid one, a non-ASCII sequence and
  // ready-made endings, so valid addresses come up often enough to compare.
  const std::regex pattern(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  const char* pieces[] = {"a", "Z", "0", ".", "_", "%", "+", "-", "@", "!", "\xc3\xa9", "cd", ".cd", "x@"};
  // A fixed seed makes every run draw the same texts, so a disagreement can be repeated.
  std::mt19937 random(20240611);
  int valid = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    // Each text joins zero to six pieces, which keeps it far below the length cap, so only the
    // pattern rules decide the result.
    for (auto n = random() % 7; n > 0; --n) text += pieces[random() % std::size(pieces)];
    const bool expected = std::regex_match(text, pattern);
    // ASSERT stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(is_valid_email(text), expected) << text;
    valid += expected;
  }
  EXPECT_GT(valid, 50) << "too few valid addresses drawn to compare";
}

// base64_decode takes only the standard alphabet in full four-character groups, with = padding
// only at the end. Short groups, misplaced or extra padding, spaces, newlines and the URL-safe
// alphabet all throw invalid_argument. The round trips cover lengths on both sides of the 3-byte
// group boundary and one large input.
TEST(Crypto, StrictBase64) {
  EXPECT_EQ(base64_decode("+/8="), "\xfb\xff");
  EXPECT_EQ(base64_decode("TWFu"), "Man");
  EXPECT_EQ(base64_decode("TWE="), "Ma");
  EXPECT_EQ(base64_decode("TQ=="), "M");
  EXPECT_EQ(base64_decode(""), "");
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 1000u, 100001u}) {
    auto b = random_bytes(n);
    EXPECT_EQ(base64_decode(base64_encode(b)), b) << n;
  }
  for (const char* bad : {"TQ=", "TQ", "T===", "TW=u", "TW u", "-_8=", "TWFu\n", "=TWF", "TWFu===="})
    EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
}

TEST(Crypto, Base64UrlRoundTripAndKnownValues) {
  // The second argument keeps or drops the padding, and the decoder accepts the unpadded form.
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
  // Texts of different lengths compare unequal rather than being read past the shorter one.
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_EQ(random_hex(16).size(), 32u);
}

// After two writes to the same target the folder must hold only that file, so neither write leaves
// a temporary behind. A target inside a missing folder throws system_error instead of creating the
// folder.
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

TEST(Files, NamedTemporariesAndFinishedFilesMoveIntoPlace) {
  lumidrel::testing::TempDir dir;
  namespace fs = std::filesystem;
  // Lists the folder by file name, so a leftover temporary would show up in the set.
  const auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  };
  // The caller names the temporary path, which must be gone once the data is in place.
  write_file_atomic_via(dir.path() / "a.png", dir.path() / ".a.png.1.tmp", "pixels");
  EXPECT_EQ(read_file(dir.path() / "a.png"), "pixels");
  EXPECT_EQ(names(), std::set<std::string>{"a.png"});
  // A target that cannot be replaced (a folder) leaves no temporary behind.
  fs::create_directory(dir.path() / "taken");
  // The file inside keeps the folder non-empty, so no file can take its place.
  std::ofstream(dir.path() / "taken" / "x") << "x";
  EXPECT_THROW(write_file_atomic_via(dir.path() / "taken", dir.path() / ".taken.tmp", "y"), std::system_error);
  EXPECT_EQ(names(), (std::set<std::string>{"a.png", "taken"}));

  std::ofstream(dir.path() / "download.tmp") << "result";
  move_file_into_place(dir.path() / "download.tmp", dir.path() / "b.png");
  EXPECT_EQ(read_file(dir.path() / "b.png"), "result");
  EXPECT_FALSE(fs::exists(dir.path() / "download.tmp"));
  // Links are not followed: only a file of the caller's own is moved.
  fs::create_symlink(dir.path() / "a.png", dir.path() / "link.tmp");
  // Moving the link throws, and the target is never created.
  EXPECT_THROW(move_file_into_place(dir.path() / "link.tmp", dir.path() / "c.png"), std::system_error);
  EXPECT_FALSE(fs::exists(dir.path() / "c.png"));
}

TEST(Text, LengthsReplacementsAndSlashes) {
  // utf8_length counts code points, so a four-byte emoji counts as one and two CJK characters
  // count as two.
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("账号ab"), 4u);
  EXPECT_EQ(utf8_length("😀"), 1u);

  struct {
    const char *text, *from, *to, *want;
  } replacements[] = {
      {"a{x}b{x}", "{x}", "1", "a1b1"},
      {"aaa", "a", "aa", "aaaaaa"},  // a replacement is not searched again
      {"abc", "", "z", "abc"},       // nothing to find: unchanged, not endless
      {"abc", "d", "z", "abc"},
  };
  for (const auto& c : replacements) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.want) << c.text;

  // Every trailing slash goes, so a lone "/" becomes empty, while inner slashes stay.
  EXPECT_EQ(strip_trailing_slashes("http://h:1//"), "http://h:1");
  EXPECT_EQ(strip_trailing_slashes("/"), "");
  EXPECT_EQ(strip_trailing_slashes("a/b"), "a/b");
}

// member_as_text returns strings unchanged and untrimmed. Numbers and booleans come back as JSON
// text and objects as compact JSON. Null, a missing key and a body that is not an object all give
// empty text.
TEST(Json, MembersAsTextAndTruthiness) {
  const nlohmann::json body = {{"s", " x "}, {"n", 5}, {"f", 2.5}, {"b", true}, {"z", nullptr}, {"o", {{"k", 1}}}};
  EXPECT_EQ(member_as_text(body, "s"), " x ");
  EXPECT_EQ(member_as_text(body, "n"), "5");
  EXPECT_EQ(member_as_text(body, "f"), "2.5");
  EXPECT_EQ(member_as_text(body, "b"), "true");
  EXPECT_EQ(member_as_text(body, "z"), "");
  EXPECT_EQ(member_as_text(body, "missing"), "");
  EXPECT_EQ(member_as_text(body, "o"), R"({"k":1})");
  EXPECT_EQ(member_as_text(nlohmann::json::array({1}), "s"), "");
  // text_member stays strict: only text counts.
  EXPECT_EQ(text_member(body, "n"), "");

  struct {
    nlohmann::json value;
    bool want;
  } cases[] = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {-0.5, true},
      {0.0, false},
      {"yes", true},
      {"no", true},
      {"0", true},
      {"", false},
      {nlohmann::json::array(), false},
      {{1}, true},
      {nlohmann::json::object(), false},
      {nullptr, false},
  };
  // Per the cases, false, zero, the empty string, empty arrays and objects, and null are falsy.
  // Any non-empty string, including "0" and "no", is truthy, and so is any non-zero number.
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.want) << c.value.dump();
}

TEST(Files, ContentTypesByExtension) {
  // Extensions match without regard to letter case. Only the last extension counts, so a.png.exe
  // is no image.
  EXPECT_EQ(image_content_type_for("a.PNG"), "image/png");
  EXPECT_EQ(image_content_type_for("a.jpeg"), "image/jpeg");
  EXPECT_EQ(image_content_type_for("a.tif"), "image/tiff");
  // Files from outside are never answered as a page, a script or an SVG.
  for (const char* name : {"a.html", "a.js", "a.svg", "a", "a.png.exe"})
    EXPECT_EQ(image_content_type_for(name), "application/octet-stream") << name;
  // Unlike the image variant, content_type_for also answers pages, scripts and SVG, and adds a
  // UTF-8 charset to the text types.
  EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("i.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("p.webp"), "image/webp");
  EXPECT_EQ(content_type_for("x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace lumidrel::core
