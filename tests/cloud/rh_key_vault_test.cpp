/*
 * Tests RhKeyVault, which keeps each account's RunningHub API keys Fernet-encrypted in one JSON
 * file keyed by account name. The fixture builds a vault over a file in a fresh temporary
 * directory with a random Fernet key. Its helpers plant exact file contents or read back the raw
 * or parsed file. The tests cover the stored shapes the vault still reads, the file it writes,
 * each changing operation, the masking and length rules, refusal to touch an unreadable file, and
 * concurrent adds that must not lose keys.
 */
#include "cloud/rh_key_vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

using nlohmann::json;
using security::Fernet;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Each sample key has 16 characters, which passes the 10 to 512 length check. Masking keeps the
// first six and last four characters, so kKeyA shows as "rh-key***0001".
const std::string kKeyA = "rh-key-aaaa-0001";
const std::string kKeyB = "rh-key-bbbb-0002";
const std::string kKeyC = "rh-key-cccc-0003";

// Members initialise in declaration order, so vault must stay declared after file and fernet,
// which its constructor reads. Every test gets its own directory and a new random key.
class RhKeyVaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string key_text = Fernet::generate_key();
  Fernet fernet{key_text};
  std::filesystem::path file = dir.path() / "user_rh_keys.json";
  RhKeyVault vault{file, fernet};

  // Writes the file behind the vault's back, so tests can plant shapes the vault itself would
  // never write.
  void write_file(const json& data) { core::write_file_atomic(file, data.dump()); }
  std::string raw() { return core::read_file(file); }
  // Parses the whole file and throws if it is not JSON, so use it only after a successful save.
  json stored() { return json::parse(raw()); }

  // (name, plain key, selected) of every listed key, in order.
  std::vector<std::tuple<std::string, std::string, bool>> listed(const std::string& account) {
    // Passing true asks the listing to include the plaintext api_key. Tuples let a whole expected
    // listing be compared with one operator==.
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& k : vault.list_user_rh_keys(account, true))
      out.emplace_back(k["name"], k["api_key"], k["selected"]);
    return out;
  }
  // Looks the id up through the public listing. On a miss the test is marked failed but keeps
  // running with an empty id, which select and delete then refuse.
  std::string id_named(const std::string& account, const std::string& name) {
    for (const auto& k : vault.list_user_rh_keys(account))
      if (k["name"] == name) return k["id"];
    ADD_FAILURE() << "no key named " << name;
    return {};
  }
  std::string capture_list(const std::string& account) {
    ::testing::internal::CaptureStdout();
    vault.list_user_rh_keys(account);
    return ::testing::internal::GetCapturedStdout();
  }
};

using Listed = std::vector<std::tuple<std::string, std::string, bool>>;

// ---- Reading the shapes the file may hold ----

struct ReadCase {
  const char* label;
  // Builds the value stored under "alice" from our cipher and a foreign one. The foreign cipher
  // makes tokens the vault cannot decrypt.
  std::function<json(const Fernet& ours, const Fernet& foreign)> alice;
  Listed expected;
};

// Table-driven. Each case rewrites the file from scratch, so no case sees another's data.
TEST_F(RhKeyVaultTest, ReadsEveryAcceptedShape) {
  Fernet foreign(Fernet::generate_key());
  const std::vector<ReadCase> cases = {
      {"older member names, encrypted_key preferred, then key, then api_key",
       [](const Fernet& f, const Fernet&) {
         // Entry "c" carries all three member names and lists as kKeyC, which shows that
         // encrypted_key wins over key and api_key.
         return json{{"keys",
                      {{{"id", "a"}, {"name", "One"}, {"key", f.encrypt(kKeyA)}},
                       {{"id", "b"}, {"name", "Two"}, {"api_key", f.encrypt(kKeyB)}},
                       {{"id", "c"},
                        {"name", "Three"},
                        {"encrypted_key", f.encrypt(kKeyC)},
                        {"key", f.encrypt(kKeyA)},
                        {"api_key", f.encrypt(kKeyB)}}}},
                     {"selected_id", "b"}};
       },
       {{"One", kKeyA, false}, {"Two", kKeyB, true}, {"Three", kKeyC, false}}},
      {"selected_id naming no key selects the first",
       [](const Fernet& f, const Fernet&) {
         // "gone" matches no id, so the first listed key is reported as selected.
         return json{{"keys",
                      {{{"id", "a"}, {"name", "A"}, {"encrypted_key", f.encrypt(kKeyA)}},
                       {{"id", "b"}, {"name", "B"}, {"encrypted_key", f.encrypt(kKeyB)}}}},
                     {"selected_id", "gone"}};
       },
       {{"A", kKeyA, true}, {"B", kKeyB, false}}},
      {"undecryptable, blank and tokenless entries are skipped; every element counts for default names",
       [](const Fernet& f, const Fernet& other) {
         // Default names count positions over all seven elements, including "junk" and 42. Entry
         // "a" is third and becomes "RH Key 3". Entry "b" is seventh with a blank name and becomes
         // "RH Key 7". "x" cannot be decrypted and is skipped, so the selection falls to "a". The
         // decrypted key is trimmed.
         return json{{"keys",
                      {"junk",
                       {{"id", "x"}, {"encrypted_key", other.encrypt(kKeyC)}},
                       {{"id", "a"}, {"encrypted_key", f.encrypt("  " + kKeyA + "\n")}},
                       42,
                       {{"id", "blank"}, {"encrypted_key", f.encrypt("   ")}},
                       {{"id", "none"}, {"name", "No token"}},
                       {{"id", "b"}, {"name", "   "}, {"encrypted_key", f.encrypt(kKeyB)}}}},
                     {"selected_id", "x"}};
       },
       {{"RH Key 3", kKeyA, true}, {"RH Key 7", kKeyB, false}}},
      {"value that is neither text nor object", [](const Fernet&, const Fernet&) { return json(17); }, {}},
      {"keys that are not an array",
       [](const Fernet&, const Fernet&) {
         // A non-array "keys" yields no keys rather than an error.
         return json{{"keys", "oops"}};
       },
       {}},
      {"bare token under another key",
       [](const Fernet&, const Fernet& other) { return json(other.encrypt(kKeyA)); },
       {}},
  };
  // SCOPED_TRACE tags each failure with the case label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file({{"alice", c.alice(fernet, foreign)}});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(listed("alice"), c.expected);
    ::testing::internal::GetCapturedStdout();
    auto selected = vault.get_user_rh_key("alice");
    // With no keys, all three readers must agree: no selected key, an empty api key string, and
    // has_user_rh_key false.
    if (c.expected.empty()) {
      EXPECT_FALSE(selected);
      EXPECT_EQ(vault.get_rh_api_key("alice"), "");
      EXPECT_FALSE(vault.has_user_rh_key("alice"));
    } else {
      // Only the tuple marked selected is compared with what get_user_rh_key returns.
      for (const auto& [name, key, sel] : c.expected) {
        if (sel) {
          EXPECT_EQ(selected, key);
        }
      }
      EXPECT_TRUE(vault.has_user_rh_key("alice"));
    }
  }
}

TEST_F(RhKeyVaultTest, BareTokenOfTheOlderShapeIsOneSelectedDefaultKeyWithAStableId) {
  // Spaces around the bare legacy token are trimmed on reading.
  write_file({{"alice", fernet.encrypt(" rh-legacy-key-0001 ")}});
  auto first = vault.list_user_rh_keys("alice");
  ASSERT_EQ(first.size(), 1u);
  // sha256(b"alice\0rh-legacy-key-0001").hexdigest()[:12]
  EXPECT_EQ(first[0]["id"], "legacy-675650f630f9");
  EXPECT_EQ(first[0]["name"], "默认 Key");
  EXPECT_EQ(first[0]["selected"], true);
  EXPECT_EQ(first[0]["created_at"], "");
  // A second listing gives an identical result, so the legacy id is derived from the data, not
  // random.
  EXPECT_EQ(vault.list_user_rh_keys("alice"), first);
  EXPECT_EQ(vault.get_rh_api_key("alice"), "rh-legacy-key-0001");

  // The legacy id addresses the key, and the first save moves it to the current shape.
  EXPECT_TRUE(vault.select_user_rh_key("alice", "legacy-675650f630f9"));
  auto saved = stored()["alice"];
  EXPECT_EQ(saved["selected_id"], "legacy-675650f630f9");
  EXPECT_EQ(saved["keys"][0]["name"], "默认 Key");
  // Nineteen characters is the "YYYY-MM-DD HH:MM:SS" form. The save stamps a time where the legacy
  // listing showed "".
  EXPECT_EQ(saved["keys"][0]["created_at"].get<std::string>().size(), 19u);
}

TEST_F(RhKeyVaultTest, DuplicateAndMissingIdsComeOutDistinct) {
  // Two entries share an id and one has none. The listing must still give every key an id that can
  // address it.
  write_file({{"alice",
               {{"keys",
                 {{{"id", "same"}, {"encrypted_key", fernet.encrypt(kKeyA)}},
                  {{"id", "same"}, {"encrypted_key", fernet.encrypt(kKeyB)}},
                  {{"encrypted_key", fernet.encrypt(kKeyC)}}}}}}});
  auto keys = vault.list_user_rh_keys("alice");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]["id"], "same");
  EXPECT_NE(keys[1]["id"], "same");
  EXPECT_NE(keys[2]["id"], keys[1]["id"]);
  // The first "same" keeps its id. The later duplicate and the missing id get fresh ids, the last
  // one as 32 lowercase hex characters.
  EXPECT_THAT(keys[2]["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST_F(RhKeyVaultTest, PublicViewIsMaskedAndCarriesTheKeyOnlyWhenAsked) {
  // Both the key and the name are trimmed before storing.
  auto added = vault.add_user_rh_key("alice", "  " + kKeyA + "  ", "  工作  ");
  EXPECT_EQ(added["name"], "工作");
  EXPECT_EQ(added["masked"], "rh-key***0001");
  EXPECT_EQ(added["selected"], true);
  EXPECT_FALSE(added.contains("api_key"));
  EXPECT_THAT(added["created_at"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(added["updated_at"], added["created_at"]);

  auto listed = vault.list_user_rh_keys("alice");
  ASSERT_EQ(listed.size(), 1u);
  // add returns the same public view that listing later gives, without the plaintext key.
  EXPECT_EQ(listed[0], added);
  EXPECT_FALSE(listed[0].contains("api_key"));
  EXPECT_EQ(vault.list_user_rh_keys("alice", true)[0]["api_key"], kKeyA);
}

// ---- The file as written ----

TEST_F(RhKeyVaultTest, FileHoldsFreshTokensOnlyOwnerReadableIndentedWithTextAsIs) {
  // Bob's value does not have the vault's shape, yet it must survive alice's saves unchanged.
  write_file({{"bob", {{"odd", "kept as it was"}, {"数", {1, 2}}}}});
  vault.add_user_rh_key("alice", kKeyA, "工作");
  // The first token is captured before the second add, so it can be compared after that add
  // rewrites the file.
  auto first_token = stored()["alice"]["keys"][0]["encrypted_key"].get<std::string>();
  vault.add_user_rh_key("alice", kKeyB, "");

  auto text = raw();
  EXPECT_THAT(text, Not(HasSubstr(kKeyA)));
  EXPECT_THAT(text, Not(HasSubstr(kKeyB)));
  // Two-space indentation: the account sits at depth one and its members at depth two.
  EXPECT_THAT(text, HasSubstr("\n  \"alice\": {\n    \""));
  EXPECT_THAT(text, HasSubstr("\"工作\""));

  auto data = json::parse(text);
  EXPECT_EQ(data["bob"], (json{{"odd", "kept as it was"}, {"数", {1, 2}}}));
  const auto& keys = data["alice"]["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(fernet.decrypt(keys[0]["encrypted_key"].get<std::string>()), kKeyA);
  EXPECT_EQ(fernet.decrypt(keys[1]["encrypted_key"].get<std::string>()), kKeyB);
  EXPECT_NE(keys[0]["encrypted_key"], first_token);  // every save encrypts anew
  // The unnamed second key does not take the selection, so the first key stays selected.
  EXPECT_EQ(data["alice"]["selected_id"], keys[0]["id"]);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RhKeyVaultTest, AfterTheLocalKeyChangesOldKeysAreGoneAndLoggedWithoutTheirToken) {
  vault.add_user_rh_key("alice", kKeyA, "old");
  auto old_token = stored()["alice"]["keys"][0]["encrypted_key"].get<std::string>();

  // A vault with a different key cannot decrypt the earlier tokens, so they read as absent.
  RhKeyVault renewed(file, Fernet(Fernet::generate_key()));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(renewed.has_user_rh_key("alice"));
  EXPECT_EQ(renewed.get_rh_api_key("alice"), "");
  auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("[用户RH Key] 解密失败: "));
  // Checks the token's last 20 characters, so no part of the ciphertext may appear in the failure
  // log.
  EXPECT_THAT(log, Not(HasSubstr(old_token.substr(old_token.size() - 20))));

  ::testing::internal::CaptureStdout();
  // The save drops the undecryptable entry, leaving only the new key.
  renewed.add_user_rh_key("alice", kKeyB, "new");
  ::testing::internal::GetCapturedStdout();
  auto keys = stored()["alice"]["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["name"], "new");
}

// ---- Changing operations ----

TEST_F(RhKeyVaultTest, AddNamesAnUnnamedKeyWithTheSmallestFreeDefaultName) {
  struct Case {
    std::vector<std::string> existing;
    std::string expected;
  };
  // The smallest unused n from 1 is chosen. With "RH Key 1" and "RH Key 3" it gives 2. With "Work"
  // and "RH Key 2" it gives 1.
  const std::vector<Case> cases = {
      {{}, "RH Key 1"},
      {{"RH Key 1", "RH Key 3"}, "RH Key 2"},
      {{"RH Key 1", "RH Key 2"}, "RH Key 3"},
      {{"Work", "RH Key 2"}, "RH Key 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto account = "user" + std::to_string(n++);
    // Several keys with the same text are accepted; only the names differ.
    for (const auto& name : c.existing) vault.add_user_rh_key(account, kKeyA, name);
    auto added = vault.add_user_rh_key(account, kKeyB, "   ");
    EXPECT_EQ(added["name"], c.expected) << account;
    // Only the account's first key becomes selected on its own.
    EXPECT_EQ(added["selected"], c.existing.empty()) << account;
  }
}

TEST_F(RhKeyVaultTest, UpdateRenamesReplacesOrKeepsAsGiven) {
  // A stored entry with no selected_id and no timestamps.
  write_file({{"alice", {{"keys", {{{"id", "k1"}, {"name", "Old"}, {"encrypted_key", fernet.encrypt(kKeyA)}}}}}}});

  // std::nullopt leaves the key as it is; only the trimmed name changes.
  auto renamed = vault.update_user_rh_key("alice", "k1", "  New  ", std::nullopt);
  EXPECT_EQ(renamed["name"], "New");
  EXPECT_EQ(renamed["selected"], true);
  EXPECT_NE(renamed["updated_at"], "");  // stamped although the stored entry had no times
  EXPECT_EQ(vault.get_rh_api_key("alice"), kKeyA);

  // A blank name keeps "New". The replacement key is trimmed before it is stored.
  auto blank_name = vault.update_user_rh_key("alice", "k1", "   ", std::string(" " + kKeyB + " "));
  EXPECT_EQ(blank_name["name"], "New");
  EXPECT_EQ(blank_name["masked"], "rh-key***0002");
  EXPECT_EQ(vault.get_rh_api_key("alice"), kKeyB);

  // Each failing update must leave the file byte for byte as it was.
  auto before = raw();
  // "short" has five characters, below the ten required. The empty key is refused too, not treated
  // as "keep".
  EXPECT_THROW(vault.update_user_rh_key("alice", "k1", "X", std::string("short")), core::InvalidValueError);
  EXPECT_THROW(vault.update_user_rh_key("alice", "k1", "X", std::string("")), core::InvalidValueError);
  EXPECT_THROW(vault.update_user_rh_key("alice", "nope", "X", std::nullopt), core::NotFoundError);
  EXPECT_EQ(raw(), before);
}

TEST_F(RhKeyVaultTest, DeleteMovesTheSelectionAndDropsAnEmptyAccount) {
  // Bob is added first, so the test also shows that alice's deletes leave another account alone.
  vault.add_user_rh_key("bob", kKeyC, "bob's");
  vault.add_user_rh_key("alice", kKeyA, "A");
  vault.add_user_rh_key("alice", kKeyB, "B");
  vault.add_user_rh_key("alice", kKeyC, "C");
  ASSERT_TRUE(vault.select_user_rh_key("alice", id_named("alice", "C")));

  // Deleting an unselected key leaves the selection on C.
  EXPECT_TRUE(vault.delete_user_rh_key("alice", id_named("alice", "B")));
  EXPECT_EQ(listed("alice"), (Listed{{"A", kKeyA, false}, {"C", kKeyC, true}}));

  // Deleting the selected key moves the selection to the first remaining key, and the file records
  // it.
  EXPECT_TRUE(vault.delete_user_rh_key("alice", id_named("alice", "C")));
  EXPECT_EQ(listed("alice"), (Listed{{"A", kKeyA, true}}));
  EXPECT_EQ(stored()["alice"]["selected_id"], id_named("alice", "A"));

  // Ids are scoped per account: bob's id is unknown under alice.
  EXPECT_THROW(vault.delete_user_rh_key("alice", id_named("bob", "bob's")), core::NotFoundError);
  // Removing the last key drops the account's entry from the file.
  EXPECT_TRUE(vault.delete_user_rh_key("alice", id_named("alice", "A")));
  EXPECT_FALSE(stored().contains("alice"));
  EXPECT_EQ(listed("bob"), (Listed{{"bob's", kKeyC, true}}));
}

TEST_F(RhKeyVaultTest, SelectAcceptsOnlyTheAccountsOwnIds) {
  vault.add_user_rh_key("alice", kKeyA, "A");
  vault.add_user_rh_key("alice", kKeyB, "B");
  vault.add_user_rh_key("bob", kKeyC, "C");

  EXPECT_TRUE(vault.select_user_rh_key("alice", id_named("alice", "B")));
  EXPECT_EQ(vault.get_rh_api_key("alice"), kKeyB);
  EXPECT_EQ(stored()["alice"]["selected_id"], id_named("alice", "B"));

  // Another account's id, an unknown id and an empty id all give the same NotFoundError message.
  for (const auto& id : {id_named("bob", "C"), std::string("unknown"), std::string()}) {
    try {
      vault.select_user_rh_key("alice", id);
      ADD_FAILURE() << "selected '" << id << "'";
    } catch (const core::NotFoundError& e) {
      EXPECT_STREQ(e.what(), "RH Key 不存在");
    }
  }
  // None of the refused selections changed the current one.
  EXPECT_EQ(vault.get_rh_api_key("alice"), kKeyB);
}

TEST_F(RhKeyVaultTest, SetReplacesAllKeysByOneDefaultKeyOrRemovesThem) {
  vault.add_user_rh_key("bob", kKeyA, "B");
  for (const auto& k : {kKeyA, kKeyB, kKeyC}) vault.add_user_rh_key("alice", k, "");

  // Replaces all three keys with one trimmed key, named "默认 Key", with a fresh random id.
  vault.set_user_rh_key("alice", " rh-single-key-9 ");
  EXPECT_EQ(listed("alice"), (Listed{{"默认 Key", "rh-single-key-9", true}}));
  EXPECT_THAT(vault.list_user_rh_keys("alice")[0]["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));

  auto before = raw();
  // Nine characters falls one short of the minimum. The refusal happens before anything is
  // written.
  EXPECT_THROW(vault.set_user_rh_key("alice", "123456789"), core::InvalidValueError);
  EXPECT_EQ(raw(), before);

  // A blank key removes the account, and the other accounts stay.
  vault.set_user_rh_key("alice", "   ");
  EXPECT_FALSE(stored().contains("alice"));
  EXPECT_TRUE(stored().contains("bob"));
}

TEST_F(RhKeyVaultTest, AnEmptyAccountIsRefusedForChangesAndHasNothingToRead) {
  vault.add_user_rh_key("alice", kKeyA, "A");
  auto id = id_named("alice", "A");
  auto before = raw();
  // Even a blank set, which would only remove keys, is refused for an empty account, with kind
  // Unauthorised.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"add", [&] { vault.add_user_rh_key("", kKeyB, "x"); }},
      {"update", [&] { vault.update_user_rh_key("", id, "x", std::nullopt); }},
      {"delete", [&] { vault.delete_user_rh_key("", id); }},
      {"select", [&] { vault.select_user_rh_key("", id); }},
      {"set", [&] { vault.set_user_rh_key("", kKeyB); }},
      {"set blank", [&] { vault.set_user_rh_key("", ""); }},
  };
  for (const auto& [label, change] : changes) {
    try {
      change();
      ADD_FAILURE() << label << " accepted an empty account";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Unauthorised) << label;
      EXPECT_STREQ(e.what(), "未登录") << label;
    }
  }
  // None of the refused calls wrote to the file.
  EXPECT_EQ(raw(), before);
  // Reads for an empty account return empty results instead of throwing.
  EXPECT_EQ(vault.list_user_rh_keys(""), json::array());
  EXPECT_FALSE(vault.get_user_rh_key(""));
  EXPECT_FALSE(vault.has_user_rh_key(""));
}

// ---- Masking and validation ----

TEST(RhKeyRules, MaskingAndValidationBoundaries) {
  struct Case {
    std::string key;
    std::string masked;
    std::string accepted;  // what validation answers, or "" when it refuses
    std::string refusal;
  };
  // 512 characters is the longest key accepted; one more is refused.
  const std::string k512(512, 'k');
  // Up to ten characters the mask is the first four plus "***". Above ten it is the first six,
  // "***" and the last four. So "12345678901" becomes "123456***8901", and "abc" keeps all three.
  // Whitespace-only input masks to "" and gets the empty-input refusal.
  const std::vector<Case> cases = {
      {"", "", "", "请输入 RunningHub API Key"},
      {" \t\n ", "", "", "请输入 RunningHub API Key"},
      {"abc", "abc***", "", "API Key 长度不正确"},
      {"123456789", "1234***", "", "API Key 长度不正确"},
      {"1234567890", "1234***", "1234567890", ""},
      {"  1234567890\n", "1234***", "1234567890", ""},
      {"12345678901", "123456***8901", "12345678901", ""},
      {k512, "kkkkkk***kkkk", k512, ""},
      {k512 + "k", "kkkkkk***kkkk", "", "API Key 长度不正确"},
      // Characters, not bytes: ten characters of three bytes each.
      {"钥钥钥钥钥钥钥钥钥钥", "钥钥钥钥***", "钥钥钥钥钥钥钥钥钥钥", ""},
      {"钥钥钥钥钥钥钥钥钥钥x", "钥钥钥钥钥钥***钥钥钥x", "钥钥钥钥钥钥钥钥钥钥x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key '" + c.key.substr(0, 20) + "' (" + std::to_string(c.key.size()) + " bytes)");
    EXPECT_EQ(mask_rh_key(c.key), c.masked);
    // Validation returns the trimmed key or throws. The refusal check catches a case that expects
    // a refusal but was accepted.
    try {
      EXPECT_EQ(validate_user_rh_api_key(c.key), c.accepted);
      EXPECT_EQ(c.refusal, "") << "accepted";
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

// ---- A file that cannot be used ----

TEST_F(RhKeyVaultTest, AnUnusableFileIsNeverOverwritten) {
  // The truncated case holds a plaintext secret that must never reach the log. The others are
  // valid JSON but not an object of accounts.
  const std::vector<std::pair<const char*, std::string>> contents = {
      {"truncated", R"({"alice": {"keys": [{"api_key": "sk-plain-secret-123)"},
      {"not an object", "[1, 2, 3]"},
      {"bare text", "\"gAAAAA\""},
      {"empty", ""},
  };
  for (const auto& [label, content] : contents) {
    SCOPED_TRACE(label);
    core::write_file_atomic(file, content);

    ::testing::internal::CaptureStdout();
    // Reads fall back to empty and log a load failure instead of throwing.
    EXPECT_EQ(vault.list_user_rh_keys("alice"), json::array());
    EXPECT_FALSE(vault.has_user_rh_key("alice"));
    auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("[用户RH Key] 加载失败: "));
    EXPECT_THAT(log, Not(HasSubstr("sk-plain-secret")));

    // Every change is refused with kind Internal, even for carol, who is absent from the file, and
    // even the blank set.
    const std::vector<std::function<void()>> changes = {
        [&] { vault.add_user_rh_key("carol", kKeyA, "x"); },
        [&] { vault.update_user_rh_key("alice", "k1", "x", std::nullopt); },
        [&] { vault.delete_user_rh_key("alice", "k1"); },
        [&] { vault.select_user_rh_key("alice", "k1"); },
        [&] { vault.set_user_rh_key("alice", kKeyA); },
        [&] { vault.set_user_rh_key("alice", ""); },
    };
    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      try {
        changes[i]();
        ADD_FAILURE() << "change " << i << " went ahead";
      } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::ErrorKind::Internal) << "change " << i;
        EXPECT_STREQ(e.what(), "RH Key 文件无法读取，未做修改");
      }
    }
    ::testing::internal::GetCapturedStdout();
    // The unusable content survives byte for byte.
    EXPECT_EQ(raw(), content);
  }
}

// ---- Concurrency ----

TEST_F(RhKeyVaultTest, SimultaneousChangesLoseNothing) {
  // Six threads each add five keys to their own account and five to one shared account.
  constexpr int kThreads = 6;
  constexpr int kKeysEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysEach; ++i) {
        // t*100+i keeps every key text distinct. For example, thread 2's fourth key is
        // "rh-key-own-203".
        vault.add_user_rh_key("user" + std::to_string(t), "rh-key-own-" + std::to_string(t * 100 + i), "");
        vault.add_user_rh_key("shared", "rh-key-shared-" + std::to_string(t * 100 + i), "");
      }
    });
  }
  for (auto& th : threads) th.join();

  // No thread's adds were lost from its own account.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(vault.list_user_rh_keys("user" + std::to_string(t)).size(), std::size_t{kKeysEach});
  // Unnamed keys added one at a time to one account take distinct default names.
  std::set<std::string> names;
  for (const auto& k : vault.list_user_rh_keys("shared")) names.insert(k["name"]);
  // Thirty distinct names from smallest-free numbering must be "RH Key 1" through "RH Key 30", so
  // the highest must exist.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kKeysEach));
  EXPECT_TRUE(names.count("RH Key " + std::to_string(kThreads * kKeysEach)));
}

}  // namespace
}  // namespace lumidrel::cloud
