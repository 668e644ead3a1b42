/*
 * Checks the integrity record that ties the database file and the Fernet key file to the session
 * secret, and the verdict message verify_db_integrity gives for each kind of change. The record is
 * the hex SHA-256 of each file joined by a colon, followed by a hex HMAC-SHA256 of that joined
 * text keyed with the secret. Each test runs in its own temporary folder with a fresh key file and
 * an initialised database.
 */
#include "security/integrity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "security/fernet.hpp"
#include "storage/accounts_repository.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::security {
namespace {

using testing::TempDir;

class IntegrityTest : public ::testing::Test {
 public:
  TempDir dir;
  // Members are built in declaration order, so dir exists before files takes its paths, and db
  // then opens files.db_file.
  IntegrityFiles files{dir.path() / ".db_integrity", dir.path() / "data.db", dir.path() / ".fernet_key"};
  const std::string secret = std::string(64, 'a');
  storage::Database db{files.db_file};

  void SetUp() override {
    core::write_file_atomic(files.key_file, Fernet::generate_key());
    db.init_db();
  }
};

TEST_F(IntegrityTest, RecordIsTheTwoDigestsSignedWithTheSessionSecret) {
  // Before any save there is no record, which gives the first-run verdict.
  EXPECT_EQ(verify_db_integrity(files, secret).message, "完整性文件不存在（首次运行？）");
  save_integrity_hash(files, secret);
  auto digests = core::to_hex(core::sha256(core::read_file(files.db_file))) + ":" +
                 core::to_hex(core::sha256(core::read_file(files.key_file)));
  // Rebuilds the record independently from the two file digests and the secret, and expects the
  // file to hold exactly that text.
  EXPECT_EQ(core::read_file(files.integrity_file), digests + ":" + core::to_hex(core::hmac_sha256(secret, digests)));
  auto verdict = verify_db_integrity(files, secret);
  EXPECT_TRUE(verdict.passed);
  EXPECT_EQ(verdict.message, "完整性校验通过");
}

TEST_F(IntegrityTest, EachKindOfChangeHasItsVerdict) {
  const std::vector<std::pair<std::function<void(IntegrityTest&)>, std::string>> cases = {
      {[](IntegrityTest& t) { t.db.get_db().run("INSERT INTO audit_log (action) VALUES (?)", {"LOGIN"}); },
       "数据库文件已被篡改"},
      {[](IntegrityTest& t) { core::write_file_atomic(t.files.key_file, Fernet::generate_key()); }, "加密密钥已被篡改"},
      {[](IntegrityTest& t) {
         // Appending a digit keeps all three fields but lengthens the HMAC field, so only the
         // signature comparison fails.
         core::write_file_atomic(t.files.integrity_file, core::read_file(t.files.integrity_file) + "0");
       },
       "完整性签名被篡改"},
      {[](IntegrityTest& t) { core::write_file_atomic(t.files.integrity_file, "no separators here"); },
       "完整性文件格式损坏"},
  };
  for (const auto& [change, message] : cases) {
    // Each case starts from a record saved for the unchanged files, so the verdict reflects that
    // case's change alone.
    std::filesystem::remove(files.integrity_file);
    save_integrity_hash(files, secret);
    change(*this);
    auto verdict = verify_db_integrity(files, secret);
    EXPECT_FALSE(verdict.passed) << message;
    EXPECT_EQ(verdict.message, message);
  }
  // A different session secret (one that could not be read back) breaks the signature.
  std::filesystem::remove(files.integrity_file);
  save_integrity_hash(files, secret);
  // The files and record are the same, but a different secret gives a different HMAC.
  EXPECT_EQ(verify_db_integrity(files, std::string(64, 'b')).message, "完整性签名被篡改");
}

TEST_F(IntegrityTest, StartUpCreatesOnceThenOnlyReports) {
  auto run = [&] {
    ::testing::internal::CaptureStdout();
    // Prints one line; when no record exists, it creates one.
    report_db_integrity_at_start(files, secret);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(run(), "[安全] 已创建数据库完整性校验文件\n");
  EXPECT_EQ(run(), "[安全] 完整性校验通过\n");
  // Adding a user writes to the database file, so its digest no longer matches the saved record.
  storage::AccountsRepository(db).add_user({"new", "", "active"});
  auto record = core::read_file(files.integrity_file);
  EXPECT_EQ(run(), "[安全] 警告: 数据库文件已被篡改\n");
  // A failed check leaves the old record in place, so the warning keeps appearing on later starts.
  EXPECT_EQ(core::read_file(files.integrity_file), record);  // never refreshed
}

TEST_F(IntegrityTest, UnreadableKeyFileIsAnExceptionVerdict) {
  save_integrity_hash(files, secret);
  std::filesystem::remove(files.key_file);
  auto verdict = verify_db_integrity(files, secret);
  EXPECT_FALSE(verdict.passed);
  // rfind with position 0 tests only whether the message starts with the prefix; the rest holds
  // the exception text.
  EXPECT_EQ(verdict.message.rfind("完整性校验异常: ", 0), 0u) << verdict.message;
}

}  // namespace
}  // namespace lumidrel::security
