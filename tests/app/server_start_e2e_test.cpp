// The real program's first and only start in a fresh folder: the local key, the
// encrypted session secret, the database and the integrity record appear, and
// the console says the record was created.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/python_peer.hpp"
#include "support/server_process.hpp"

namespace lumidrel::testing {
namespace {

TEST(ServerStart, CreatesTheStoredSecretsAndTheIntegrityRecord) {
  ServerProcess server;
  auto out = server.output();
  auto integrity_line = out.find("[安全] 已创建数据库完整性校验文件");
  EXPECT_NE(integrity_line, std::string::npos) << out;
  EXPECT_LT(integrity_line, out.find("  Quorvane")) << out;
  const auto& base = server.base_dir();
  for (const char* name : {".fernet_key", ".session_secret", "data.db", ".db_integrity"})
    EXPECT_TRUE(std::filesystem::exists(base / name)) << name;
  auto secret = python_output(
      "import sys\nfrom cryptography.fernet import Fernet\n"
      "print(Fernet(open(sys.argv[1], 'rb').read()).decrypt(open(sys.argv[2], 'rb').read())"
      ".decode())\n",
      {(base / ".fernet_key").string(), (base / ".session_secret").string()});
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace lumidrel::testing
