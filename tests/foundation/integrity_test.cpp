/*
 * Tests the integrity record kept for a database and its Fernet key file. It checks the record
 * format, which is two SHA-256 digests plus an HMAC over them keyed with the session secret, and
 * the verdict each kind of tampering yields. It also checks that the start-up report creates the
 * record once and afterwards only checks it, and that a read failure becomes a verdict. Each test
 * gets a fresh folder, a new key file and an initialised database.
 */
#include "foundation/integrity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/crypto.hpp"
#include "foundation/database.hpp"
#include "foundation/fernet.hpp"
#include "foundation/files.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::foundation {
namespace {

using testing::TempDir;

class IntegrityTest : public ::testing::Test {
 public:
  TempDir dir;
  // Members initialise in declaration order, so dir exists before files and db take their paths
  // from it.
  IntegrityFiles files{dir.path() / ".db_integrity", dir.path() / "data.db", dir.path() / ".fernet_key"};
  const std::string secret = std::string(64, 'a');
  Database db{files.db_file};

  void SetUp() override {
    write_file_atomic(files.key_file, Fernet::generate_key());
    db.init_db();
  }
};

TEST_F(IntegrityTest, RecordIsTheTwoDigestsSignedWithTheSessionSecret) {
  EXPECT_EQ(_verify_db_integrity(files, secret).message, "完整性文件不存在（首次运行？）");
  _save_integrity_hash(files, secret);
  // Rebuilds the expected record: hex digest of the database file, a colon, then the key file's
  // digest.
  auto digests = to_hex(sha256(read_file(files.db_file))) + ":" + to_hex(sha256(read_file(files.key_file)));
  EXPECT_EQ(read_file(files.integrity_file), digests + ":" + to_hex(hmac_sha256(secret, digests)));
  auto verdict = _verify_db_integrity(files, secret);
  EXPECT_TRUE(verdict.passed);
  EXPECT_EQ(verdict.message, "完整性校验通过");
}

TEST_F(IntegrityTest, EachKindOfChangeHasItsVerdict) {
  const std::vector<std::pair<std::function<void(IntegrityTest&)>, std::string>> cases = {
      {[](IntegrityTest& t) { t.db.get_db().run("INSERT INTO audit_log (action) VALUES (?)", {"LOGIN"}); },
       "数据库文件已被篡改"},
      {[](IntegrityTest& t) { write_file_atomic(t.files.key_file, Fernet::generate_key()); }, "加密密钥已被篡改"},
      {[](IntegrityTest& t) { write_file_atomic(t.files.integrity_file, read_file(t.files.integrity_file) + "0"); },
       "完整性签名被篡改"},
      {[](IntegrityTest& t) { write_file_atomic(t.files.integrity_file, "no separators here"); }, "完整性文件格式损坏"},
  };
  // Each case starts from a record saved for the current files, so changes from earlier cases do
  // not carry into its verdict.
  for (const auto& [change, message] : cases) {
    std::filesystem::remove(files.integrity_file);
    _save_integrity_hash(files, secret);
    change(*this);
    auto verdict = _verify_db_integrity(files, secret);
    EXPECT_FALSE(verdict.passed) << message;
    EXPECT_EQ(verdict.message, message);
  }
  // A different session secret (one that could not be read back) breaks the signature.
  std::filesystem::remove(files.integrity_file);
  _save_integrity_hash(files, secret);
  // Unchanged files checked with another secret give the same verdict as an edited signature.
  EXPECT_EQ(_verify_db_integrity(files, std::string(64, 'b')).message, "完整性签名被篡改");
}

TEST_F(IntegrityTest, StartUpCreatesOnceThenOnlyReports) {
  auto run = [&] {
    ::testing::internal::CaptureStdout();
    report_db_integrity_at_start(files, secret);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(run(), "[安全] 已创建数据库完整性校验文件\n");
  EXPECT_EQ(run(), "[安全] 完整性校验通过\n");
  db.get_db().run("INSERT INTO users (account) VALUES (?)", {"new"});
  auto record = read_file(files.integrity_file);
  // After the database changes, start-up only warns; the record keeps the old digests.
  EXPECT_EQ(run(), "[安全] 警告: 数据库文件已被篡改\n");
  EXPECT_EQ(read_file(files.integrity_file), record);  // never refreshed
}

TEST_F(IntegrityTest, UnreadableKeyFileIsAnExceptionVerdict) {
  _save_integrity_hash(files, secret);
  std::filesystem::remove(files.key_file);
  // The missing key file makes reading fail inside verification, which comes back as a failed
  // verdict with the exception prefix, not as a thrown error.
  auto verdict = _verify_db_integrity(files, secret);
  EXPECT_FALSE(verdict.passed);
  EXPECT_EQ(verdict.message.rfind("完整性校验异常: ", 0), 0u) << verdict.message;
}

}  // namespace
}  // namespace lumidrel::foundation
