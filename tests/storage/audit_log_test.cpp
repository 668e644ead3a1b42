/*
 * Tests the audit log, which writes each event both as a line in a text file and as a row in the
 * audit_log table. The tests cover the line format, the escaping of line breaks so one event
 * cannot look like two, rotation once the file has reached the size limit, keeping only a fixed
 * number of rotated copies, and each sink failing on its own. A failing sink prints a message to
 * stdout while the other sink still records the event.
 */
#include "storage/audit_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "config/config.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class AuditLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  Database db{dir.path() / "data.db"};
  AuditLog audit{dir.path(), db};

  // The table must exist before the first event is written to it.
  void SetUp() override { db.init_db(); }

  // A file of exactly `size` bytes whose first line names it.
  static void fill(const fs::path& p, const std::string& first_line, std::uintmax_t size) {
    core::write_file_atomic(p, first_line + "\n");
    // resize_file pads with zero bytes, so the file reaches an exact size without writing the
    // padding, and its first line still identifies it.
    fs::resize_file(p, size);
  }
  static std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST_F(AuditLogTest, EventIsOneLineInTheFileAndOneRow) {
  audit.audit_log("LOGIN", "alice", "session=abcd1234...");
  audit.audit_log("REGISTER", "bob");
  auto text = core::read_file(audit.path());
  // Each line is a bracketed timestamp, the action, then account= and the detail, separated by " |
  // "; with no detail the line ends in the separator and a trailing space.
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] LOGIN \| account=alice \| session=abcd1234\.\.\.
\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] REGISTER \| account=bob \| 
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  auto conn = db.get_db();
  auto st = conn.query("SELECT action, account, detail FROM audit_log ORDER BY id");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("action"), "LOGIN");
  EXPECT_EQ(st.text("detail"), "session=abcd1234...");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("account"), "bob");
  // A missing detail is stored as empty text.
  EXPECT_EQ(st.text("detail"), "");
}

TEST_F(AuditLogTest, LineBreaksInFieldsCannotForgeAnotherEvent) {
  audit.audit_log("LOGIN", "eve\n[2020-01-01 00:00:00] LOGIN | account=admin", "x\r\ny");
  auto text = core::read_file(audit.path());
  // Only the final newline remains, and the embedded one appears as a backslash followed by n, so
  // the forged text stays inside eve's line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("account=eve\\n[2020"), std::string::npos);
}

TEST_F(AuditLogTest, RotatesAtExactlyTheSizeLimit) {
  // One byte under the limit does not rotate, even though the append takes the file past the
  // limit, so the size is judged before the event is written.
  fill(audit.path(), "just below", config::AUDIT_LOG_MAX_SIZE - 1);
  audit.audit_log("A", "x");
  EXPECT_FALSE(fs::exists(audit.rotated_path(1)));
  EXPECT_EQ(first_line(audit.path()), "just below");
  EXPECT_GT(fs::file_size(audit.path()), config::AUDIT_LOG_MAX_SIZE);

  fill(audit.path(), "exactly at the limit", config::AUDIT_LOG_MAX_SIZE);
  audit.audit_log("B", "y");
  // At exactly the limit, the whole file moves unchanged to copy 1 and the new event starts a
  // fresh, small file.
  ASSERT_TRUE(fs::exists(audit.rotated_path(1)));
  EXPECT_EQ(fs::file_size(audit.rotated_path(1)), config::AUDIT_LOG_MAX_SIZE);
  EXPECT_EQ(first_line(audit.rotated_path(1)), "exactly at the limit");
  EXPECT_NE(core::read_file(audit.path()).find("] B | account=y | "), std::string::npos);
  EXPECT_LT(fs::file_size(audit.path()), 100u);
}

TEST_F(AuditLogTest, ElevenRotationsKeepTheTenNewestCopies) {
  for (int round = 0; round < 11; ++round) {
    // Each round leaves a full file that the next event rotates into copy 1, shifting older copies
    // up. After 11 rounds, copy i holds round 11 - i, so copy 1 is round 10 and round 0 has been
    // dropped.
    fill(audit.path(), "round " + std::to_string(round), config::AUDIT_LOG_MAX_SIZE);
    audit.audit_log("ROTATE", "r");
  }
  for (int i = 1; i <= config::AUDIT_LOG_MAX_FILES; ++i)
    EXPECT_EQ(first_line(audit.rotated_path(i)), "round " + std::to_string(11 - i)) << "copy " << i;
  EXPECT_FALSE(fs::exists(audit.rotated_path(11)));
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "log")) copies += e.is_regular_file();
  EXPECT_EQ(copies, config::AUDIT_LOG_MAX_FILES);  // round 0 is gone
}

TEST_F(AuditLogTest, EachSinkFailsAloneWithItsOwnLine) {
  // The file sink cannot write (a folder stands where the log goes).
  fs::create_directories(audit.path());
  ::testing::internal::CaptureStdout();
  // A directory at the log path makes the file write fail, but the row is still inserted.
  audit.audit_log("FILE_DOWN", "a");
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[审计] 文件写入失败: "), std::string::npos);
  EXPECT_TRUE(db.get_db().query("SELECT 1 FROM audit_log WHERE action = ?", {"FILE_DOWN"}).step());
  // Removing the directory frees the fixture's log path again.
  fs::remove(audit.path());

  // The table sink cannot write (the database is not one).
  TempDir other;
  // 4096 bytes of 'x' are not a valid database, so the insert fails while the text file still gets
  // the line.
  core::write_file_atomic(other.path() / "data.db", std::string(4096, 'x'));
  AuditLog broken(other.path(), Database(other.path() / "data.db"));
  ::testing::internal::CaptureStdout();
  broken.audit_log("DB_DOWN", "b");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[审计] 数据库写入失败: "), std::string::npos);
  EXPECT_NE(core::read_file(broken.path()).find("DB_DOWN"), std::string::npos);
}

}  // namespace
}  // namespace lumidrel::storage
