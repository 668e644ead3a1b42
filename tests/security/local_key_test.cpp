/*
 * Checks the local Fernet key file and the session secret kept encrypted with it.
 * get_or_create_fernet_key makes the key and its folder once and returns the stored key
 * afterwards, and get_fernet builds a Fernet from that file. load_session_secret decrypts the
 * secret file or generates a new 64-hex-digit secret, writing it where none exists. When reading
 * or writing fails it still returns a secret and prints a console line.
 */
#include "security/local_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "security/session_secret.hpp"
#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::security {
namespace {

using testing::python_output;
using testing::TempDir;

TEST(LocalKey, CreatedOnceOwnerOnlyAndReadByPython) {
  TempDir dir;
  auto base = dir.path() / "nested";  // the folder is created when missing
  auto key = get_or_create_fernet_key(base);
  EXPECT_EQ(key.size(), 44u);
  // The second call must read the file rather than make a new key.
  EXPECT_EQ(get_or_create_fernet_key(base), key);
  struct stat st {};
  ASSERT_EQ(::stat(get_fernet_key_path(base).c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto token = get_fernet(base).encrypt("from the key file");
  // Python reads the raw key file, so the file's exact content must be a key the cryptography
  // package accepts.
  EXPECT_EQ(python_output("import sys\n"
                          "from cryptography.fernet import Fernet\n"
                          "f = Fernet(open(sys.argv[1], 'rb').read())\n"
                          "print(f.decrypt(sys.argv[2].encode()).decode())\n",
                          {get_fernet_key_path(base).string(), token}),
            "from the key file");
}

TEST(LocalKey, DamagedKeyFileStopsStartUp) {
  TempDir dir;
  core::write_file_atomic(get_fernet_key_path(dir.path()), "not a key");
  // A damaged key is not replaced: the exception reaches the caller and the file keeps its
  // content, as the next line checks.
  EXPECT_THROW(get_fernet(dir.path()), std::invalid_argument);
  EXPECT_EQ(core::read_file(get_fernet_key_path(dir.path())), "not a key");
}

class SessionSecretTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / ".session_secret";
  // Declared after dir, so the key file is created in that folder before each test body runs.
  Fernet fernet{get_or_create_fernet_key(dir.path())};
};

TEST_F(SessionSecretTest, PersistedEncryptedAndReadBackByTheNextStart) {
  auto first = load_session_secret(file, fernet);
  EXPECT_EQ(first.size(), 64u);
  // 64 lowercase hex digits, which is the hex form of 32 bytes.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(load_session_secret(file, fernet), first);
  // The secret file holds a Fernet token; Python strips surrounding whitespace before decrypting
  // it.
  EXPECT_EQ(python_output("import sys\n"
                          "from cryptography.fernet import Fernet\n"
                          "f = Fernet(open(sys.argv[1], 'rb').read())\n"
                          "print(f.decrypt(open(sys.argv[2], 'rb').read().strip()).decode())\n",
                          {get_fernet_key_path(dir.path()).string(), file.string()}),
            first);
}

TEST_F(SessionSecretTest, UnreadableSecretGivesAFreshOneAndLeavesTheFile) {
  // A token made with another key, text that is not a token, and a valid token whose plaintext is
  // empty. All three must count as unreadable.
  const std::vector<std::string> contents = {Fernet(Fernet::generate_key()).encrypt(std::string(64, 'a')), "garbage",
                                             fernet.encrypt("")};
  for (const auto& content : contents) {
    core::write_file_atomic(file, content);
    ::testing::internal::CaptureStdout();
    auto a = load_session_secret(file, fernet);
    auto b = load_session_secret(file, fernet);
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[安全] 读取持久化 secret_key 失败，重新生成: "), std::string::npos);
    EXPECT_EQ(a.size(), 64u);
    // The two loads differ, which shows nothing was written over the unreadable file.
    EXPECT_NE(a, b);  // fresh each run, since nothing was persisted
    EXPECT_EQ(core::read_file(file), content);
  }
}

TEST_F(SessionSecretTest, UnwritableFolderStillGivesASecret) {
  auto missing = dir.path() / "no-such-folder" / ".session_secret";
  ::testing::internal::CaptureStdout();
  // The folder does not exist and is not created here, so the write fails, yet a secret is still
  // returned for this run.
  auto secret = load_session_secret(missing, fernet);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(out.find("[安全] 持久化 secret_key 失败: "), std::string::npos);
}

}  // namespace
}  // namespace lumidrel::security
