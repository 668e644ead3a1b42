/*
 * Checks the remembered-accounts store. normalize_remembered turns any JSON into {accounts,
 * last_account} plus a non-empty auto_login_account. load_remembered merges the legacy file behind
 * the primary one and writes the result back to the primary. An unreadable primary counts as empty
 * and is reported on stdout. Upserting, removing and looking up credentials each read and rewrite
 * the primary file.
 */
#include "storage/remember_store.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

using nlohmann::json;
using testing::TempDir;

TEST(RememberedNormalising, TableOfShapes) {
  // Each pair is input and expected output. Non-objects give the empty shape, and so do fields of
  // the wrong type. An entry without a password is dropped, but its account still becomes
  // last_account. An empty auto_login_account is left out.
  const std::vector<std::pair<json, json>> cases = {
      {json::array(), {{"accounts", json::array()}, {"last_account", ""}}},
      {"text", {{"accounts", json::array()}, {"last_account", ""}}},
      // legacy single-account form
      {{{"account", "a"}, {"password", "tok"}},
       {{"accounts", {{{"account", "a"}, {"password", "tok"}}}}, {"last_account", "a"}}},
      {{{"account", "a"}, {"password", ""}}, {{"accounts", json::array()}, {"last_account", "a"}}},
      // entries that are not objects or miss a field are dropped; extra fields go
      {{{"accounts",
         {"x", 5, {{"account", "b"}}, {{"password", "p"}}, {{"account", "c"}, {"password", "q"}, {"extra", 1}}}},
        {"last_account", "c"},
        {"auto_login_account", "c"}},
       {{"accounts", {{{"account", "c"}, {"password", "q"}}}}, {"last_account", "c"}, {"auto_login_account", "c"}}},
      {{{"accounts", json::array()}, {"auto_login_account", ""}}, {{"accounts", json::array()}, {"last_account", ""}}},
      {{{"accounts", "not a list"}, {"last_account", 7}}, {{"accounts", json::array()}, {"last_account", ""}}},
  };
  // Dumping the input labels a failing case.
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_remembered(in), expected) << in.dump();
}

class RememberStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path primary = dir.path() / "remember.json";
  std::filesystem::path legacy = dir.path() / "remembered.json";
};

// For an account present in both files, the primary's entry wins. Legacy-only accounts are
// appended after it, and the primary's empty last_account takes the legacy value "b".
TEST_F(RememberStoreTest, LegacyFileIsMergedBehindThePrimaryAndSavedBack) {
  core::write_file_atomic(primary, R"({"accounts": [{"account": "a", "password": "primary-a"}], "last_account": ""})");
  const std::string legacy_text =
      R"({"accounts": [{"account": "a", "password": "legacy-a"}, {"account": "b", "password": "legacy-b"}],
          "last_account": "b", "auto_login_account": "b"})";
  core::write_file_atomic(legacy, legacy_text);

  json expected = {
      {"accounts", {{{"account", "a"}, {"password", "primary-a"}}, {{"account", "b"}, {"password", "legacy-b"}}}},
      {"last_account", "b"},
      {"auto_login_account", "b"}};
  EXPECT_EQ(load_remembered(primary), expected);
  // The merged result has been written to the primary file.
  EXPECT_EQ(json::parse(core::read_file(primary)), expected);
  EXPECT_EQ(core::read_file(legacy), legacy_text);  // the legacy copy is neither deleted nor rewritten
}

// With no primary file, the legacy single-account form is normalised into a one-entry list.
TEST_F(RememberStoreTest, LegacySingleAccountFileAloneLoads) {
  core::write_file_atomic(legacy, R"({"account": "a", "password": "tok"})");
  auto data = load_remembered(primary);
  EXPECT_EQ(data["accounts"], json::parse(R"([{"account": "a", "password": "tok"}])"));
  EXPECT_EQ(data["last_account"], "a");
}

TEST_F(RememberStoreTest, UnreadablePrimaryCountsAsEmpty) {
  core::write_file_atomic(primary, "{broken");
  ::testing::internal::CaptureStdout();
  auto data = load_remembered(primary);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(data, json::parse(R"({"accounts": [], "last_account": ""})"));
  // The report on stdout names the file that failed to parse.
  EXPECT_NE(out.find("remember.json"), std::string::npos);
}

TEST_F(RememberStoreTest, UpsertRemoveAndLookUp) {
  // Each upsert also sets last_account. A repeated account keeps its first position with the new
  // password.
  upsert_remembered_account(primary, "张三", "t1");
  upsert_remembered_account(primary, "b", "t2");
  auto data = upsert_remembered_account(primary, "张三", "t3");  // replaced in place
  EXPECT_EQ(data["accounts"],
            json::parse(R"([{"account": "张三", "password": "t3"}, {"account": "b", "password": "t2"}])"));
  EXPECT_EQ(data["last_account"], "张三");
  EXPECT_NE(core::read_file(primary).find("张三"), std::string::npos);  // written as it is, not escaped
  // A lookup returns the account and password as a pair, and nullopt for an account that is not
  // remembered.
  EXPECT_EQ(get_remembered_credentials(primary, "b"), std::make_pair(std::string("b"), std::string("t2")));
  EXPECT_EQ(get_remembered_credentials(primary, "nobody"), std::nullopt);

  auto saved = json::parse(core::read_file(primary));
  // auto_login_account is set through save_remembered, because upsert only touches accounts and
  // last_account.
  saved["auto_login_account"] = "张三";
  save_remembered(primary, saved);
  // Removing the account named in last_account clears last_account, while auto_login_account stays
  // as it was.
  data = remove_remembered_account(primary, "张三");
  EXPECT_EQ(data["accounts"], json::parse(R"([{"account": "b", "password": "t2"}])"));
  EXPECT_EQ(data["last_account"], "");
  EXPECT_EQ(data["auto_login_account"], "张三");
  // The removal has been saved, so a fresh load returns the same data.
  EXPECT_EQ(load_remembered(primary), data);
}

}  // namespace
}  // namespace lumidrel::storage
