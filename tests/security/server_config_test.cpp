/*
 * Checks ServerConfig, which loads server_config.json, checks its _signature, decrypts rh_api_key
 * with the local Fernet key and applies admin_server_url to the shared AdminAddress. It rewrites
 * the file encrypted and signed when it was plain or needed cleaning. The signature is an
 * HMAC-SHA256 over the canonical form of every other field, keyed with fernet.signing_key(), so
 * layout and key order do not affect it. A signed file that fails the check is ignored and left as
 * it is. Each test builds fresh ServerConfig objects through make() over one temporary folder, and
 * kPythonCheck cross-checks written files independently.
 */
#include "security/server_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "security/local_key.hpp"
#include "support/env_map.hpp"
#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::security {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::python_output;
using testing::TempDir;

// Set before every test, so a test can tell whether a load applied the file's address or left this
// one.
const std::string kDefaultAdmin = "https://default.example";

// Checks a written file with python3-cryptography and Python's own json/hmac:
// prints the decrypted rh_api_key, then whether the signature matches
// HMAC-SHA256(first 16 key bytes, canonical form).
const char* kPythonCheck =
    "import sys, json, hmac, hashlib, base64\n"
    "from cryptography.fernet import Fernet\n"
    "key = open(sys.argv[1], 'rb').read()\n"
    "cfg = json.load(open(sys.argv[2], encoding='utf-8'))\n"
    "sig = cfg.pop('_signature')\n"
    "canon = json.dumps(cfg, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')\n"
    "expected = hmac.new(base64.urlsafe_b64decode(key)[:16], canon, hashlib.sha256).hexdigest()\n"
    "print(Fernet(key).decrypt(cfg['rh_api_key'].encode()).decode())\n"
    "print(sig == expected)\n";

class ServerConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::EnvMap env_vars;
  // env reads from env_vars, so an entry set later in a test is seen by ServerConfig objects built
  // after it.
  platform::EnvLookup env = env_vars.lookup();
  // Built after dir, so the key file exists in the test folder. A test may reassign it after
  // replacing the key.
  Fernet fernet = get_fernet(dir.path());
  config::AdminAddress address;
  std::filesystem::path file = dir.path() / "server_config.json";

  void SetUp() override { address.set(kDefaultAdmin); }
  ServerConfig make() { return ServerConfig(file, fernet, address, env); }
  std::string contents() { return core::read_file(file); }

  std::optional<json> load_capturing(std::string& out) {
    auto cfg = make();
    ::testing::internal::CaptureStdout();
    // stdout is captured only around the load, so out holds just the lines that this load printed.
    auto r = cfg.load_server_config();
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // A signed file, as the program itself writes it.
  void write_signed() {
    // ordered_json keeps this field order in the file. The nested object and non-ASCII key
    // exercise canonical sorting and UTF-8 in the signature.
    ordered_json cfg = {{"admin_server_url", "https://signed.example"},
                        {"rh_api_key", "rh-key-123"},
                        {"rh_ai_image", {{"model", "qwen"}, {"提示", "中文"}}}};
    make().save_server_config(cfg);
  }
};

TEST_F(ServerConfigTest, HandWrittenPlainFileIsAcceptedAndRewrittenEncryptedAndSigned) {
  // There is no _signature field, so the file counts as hand-written and plain: it is accepted and
  // then rewritten.
  core::write_file_atomic(file, R"({"admin_server_url": "https://hand.example/", "rh_api_key": "plain-key",
                             "rh_ai_image": {"steps": 8, "名称": "中文"}, "custom": [1, 2.5, true]})");
  auto cfg = make();
  auto loaded = cfg.load_server_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["rh_api_key"], "plain-key");
  EXPECT_EQ((*loaded)["rh_ai_image"]["steps"], 8);
  EXPECT_FALSE(loaded->contains("_signature"));
  // The trailing slash of the file's address is dropped when the address is applied.
  EXPECT_EQ(address.get(), "https://hand.example");
  EXPECT_EQ(cfg.rh_api_key(), "plain-key");

  auto written = contents();
  // The rewrite encrypts rh_api_key, so the plain value no longer appears anywhere in the text.
  EXPECT_EQ(written.find("plain-key"), std::string::npos);
  EXPECT_NE(written.find("\n    \"rh_ai_image\""), std::string::npos);  // 4-space indentation
  EXPECT_NE(written.find("\"名称\": \"中文\""), std::string::npos);     // non-ASCII as it is
  auto reread = ordered_json::parse(written);
  EXPECT_EQ(reread.items().begin().key(), "admin_server_url");  // the file's own order is kept
  // _signature is appended after the fields it covers.
  EXPECT_EQ(std::prev(reread.end()).key(), "_signature");

  // Python decrypts the key with the same key file and recomputes the signature over its own
  // canonical form, printing the key and then True.
  EXPECT_EQ(python_output(kPythonCheck, {get_fernet_key_path(dir.path()).string(), file.string()}), "plain-key\nTrue");

  // Now signed and encrypted: the next load changes nothing.
  EXPECT_TRUE(make().load_server_config());
  // Loading a valid signed and encrypted file writes nothing, so the bytes stay identical.
  EXPECT_EQ(contents(), written);
}

TEST_F(ServerConfigTest, KeyEncryptedByPythonIsReadAndTheFileLeftAsItIs) {
  auto token = python_output(
      "import sys\nfrom cryptography.fernet import Fernet\n"
      "print(Fernet(open(sys.argv[1], 'rb').read()).encrypt(b'py-key').decode())\n",
      {get_fernet_key_path(dir.path()).string()});
  ordered_json cfg = {{"rh_api_key", token}};
  // Signs the object as it stands, before _signature is added.
  cfg["_signature"] = config_signature(cfg, fernet.signing_key());
  core::write_file_atomic(file, cfg.dump(4));
  auto loaded = make().load_server_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["rh_api_key"], "py-key");
  // The token decrypts and the signature holds, so no rewrite happens.
  EXPECT_EQ(contents(), cfg.dump(4));
}

TEST_F(ServerConfigTest, SignedFileEditedByHandIsIgnoredAndUntouched) {
  write_signed();
  auto edited = contents();
  auto pos = edited.find("signed.example");
  // 14 is the length of "signed.example", so only that host changes and the rest of the file,
  // signature included, is kept.
  edited.replace(pos, 14, "attacker.example");
  core::write_file_atomic(file, edited);

  std::string out;
  EXPECT_FALSE(load_capturing(out));
  EXPECT_NE(out.find("[配置] server_config.json 签名校验失败，已忽略本地配置"), std::string::npos);
  // The rejected file is left exactly as edited, and the default address stays.
  EXPECT_EQ(contents(), edited);
  EXPECT_EQ(address.get(), kDefaultAdmin);
}

TEST_F(ServerConfigTest, ReorderedAndReindentedSignedFileStaysValid) {
  write_signed();
  auto original = ordered_json::parse(contents());
  ordered_json reordered = ordered_json::object();
  std::vector<std::string> keys;
  for (auto& [k, v] : original.items()) keys.push_back(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reordered[*it] = original[*it];
  // Uses one-tab indentation and ensure_ascii false; with the reversed order, _signature now comes
  // first.
  auto text = reordered.dump(1, '\t', false);
  core::write_file_atomic(file, text);

  auto loaded = make().load_server_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["rh_api_key"], "rh-key-123");
  EXPECT_EQ(address.get(), "https://signed.example");
  // A rewrite would have changed the tab layout, so unchanged contents show that layout and order
  // alone do not trigger a save.
  EXPECT_EQ(contents(), text);  // nothing needed saving
}

TEST_F(ServerConfigTest, SignatureFollowsValuesNotLayout) {
  ordered_json a = {{"b", 1}, {"a", {{"y", "中"}, {"x", 2}}}};
  ordered_json b = {{"a", {{"x", 2}, {"y", "中"}}}, {"b", 1}};
  ordered_json c = {{"a", {{"x", 2}, {"y", "中"}}}, {"b", 2}};
  // Keys are sorted at every level, separators carry no spaces, and non-ASCII text stays raw
  // UTF-8, matching Python's json.dumps with sort_keys and ensure_ascii=False.
  EXPECT_EQ(canonical_form(a), R"({"a":{"x":2,"y":"中"},"b":1})");
  EXPECT_EQ(config_signature(a, "k"), config_signature(b, "k"));
  // Changing a single value changes the signature.
  EXPECT_NE(config_signature(a, "k"), config_signature(c, "k"));
}

TEST_F(ServerConfigTest, OverlongKeyIsReplacedByTheDefaultAndTheFileRewritten) {
  // A 201-character rh_api_key is too long to accept, and api_token is a field the loader drops.
  core::write_file_atomic(file, json({{"rh_api_key", std::string(201, 'k')}, {"api_token", "old"}}).dump());
  std::string out;
  auto loaded = load_capturing(out);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["rh_api_key"], "");
  EXPECT_FALSE(loaded->contains("api_token"));
  // The console line reports the rejected length, here 201.
  EXPECT_NE(out.find("[配置] rh_api_key 值过长 (201 字符)，疑似被其他密钥加密，使用默认值"), std::string::npos);
  auto written = json::parse(contents());
  EXPECT_EQ(written["rh_api_key"], "");
  EXPECT_FALSE(written.contains("api_token"));
  // Both the fallback and the dropped field count as changes, so the file is rewritten and signed.
  EXPECT_TRUE(written.contains("_signature"));
}

TEST_F(ServerConfigTest, SignedFileWithLegacyTokenLosesItAndStaysSigned) {
  ordered_json cfg = {{"admin_server_url", "https://a.example"}, {"api_token", "legacy"}};
  cfg["_signature"] = config_signature(cfg, fernet.signing_key());
  core::write_file_atomic(file, cfg.dump(4));
  ASSERT_TRUE(make().load_server_config());
  auto written = ordered_json::parse(contents());
  EXPECT_FALSE(written.contains("api_token"));
  // written still holds _signature, so equality also shows that config_signature leaves that field
  // out of what it covers.
  EXPECT_EQ(written["_signature"], config_signature(written, fernet.signing_key()));
}

TEST_F(ServerConfigTest, NewLocalKeyLeavesTheSignedFileIgnoredUntilItIsRemoved) {
  write_signed();
  auto before = contents();
  // Removing the key file and calling get_fernet makes a new key, so the old signature and token
  // no longer check.
  std::filesystem::remove(get_fernet_key_path(dir.path()));
  fernet = get_fernet(dir.path());
  std::string out;
  EXPECT_FALSE(load_capturing(out));
  // A second load also refuses, because the file was not rewritten; before still matches.
  EXPECT_FALSE(load_capturing(out));
  EXPECT_EQ(contents(), before);
}

TEST_F(ServerConfigTest, EnvironmentAddressWinsOnEveryReload) {
  write_signed();
  // An empty value still counts as set, and it overrides the address signed into the file.
  env_vars["ADMIN_SERVER_URL"] = "";  // present but empty: the administration server is off
  address.set("");
  auto cfg = make();
  ASSERT_TRUE(cfg.load_server_config());
  // Reloading the same ServerConfig must not let the file's address back in.
  ASSERT_TRUE(cfg.load_server_config());
  EXPECT_EQ(address.get(), "");
}

TEST_F(ServerConfigTest, MalformedFilesAreIgnoredWithAConsoleLine) {
  // Broken JSON, a top-level array and a top-level string: only an object is accepted as a config.
  for (const char* text : {"{not json", "[1, 2]", "\"text\""}) {
    core::write_file_atomic(file, text);
    std::string out;
    EXPECT_FALSE(load_capturing(out)) << text;
    EXPECT_NE(out.find("[配置] 加载服务端配置失败: "), std::string::npos) << text;
    EXPECT_EQ(contents(), text);
  }
  std::filesystem::remove(file);
  std::string out;
  EXPECT_FALSE(load_capturing(out));
  // A missing file is not an error, and nothing is printed.
  EXPECT_EQ(out, "");
}

TEST_F(ServerConfigTest, FileThatCannotBeRewrittenIsIgnoredForThisRun) {
  // A plain file needs rewriting; a name this long leaves no room for the
  // temporary file beside it, so the rewrite fails even with root's rights.
  file = dir.path() / (std::string(250, 'c') + ".json");
  {
    std::ofstream out(file);
    out << R"({"admin_server_url": "https://plain.example", "rh_api_key": "k"})";
  }
  std::string out;
  // When the rewrite fails, the whole load is dropped and nothing from the file is applied, as the
  // address check shows.
  EXPECT_FALSE(load_capturing(out));
  EXPECT_NE(out.find("[配置] 加载服务端配置失败: "), std::string::npos);
  EXPECT_EQ(address.get(), kDefaultAdmin);
}

TEST_F(ServerConfigTest, SaveWithoutArgumentsWritesTheCurrentAddressAndKey) {
  write_signed();
  auto cfg = make();
  ASSERT_TRUE(cfg.load_server_config());
  address.set("https://now.example");
  // With no argument, the save uses the address as changed after the load and the key that was
  // loaded.
  cfg.save_server_config();
  auto written = json::parse(contents());
  EXPECT_EQ(written["admin_server_url"], "https://now.example");
  EXPECT_EQ(fernet.decrypt(written["rh_api_key"].get<std::string>()), "rh-key-123");
  // An object-shaped key from older versions is stored as its api_key.
  cfg.save_server_config(ordered_json{{"rh_api_key", {{"api_key", "inner"}}}});
  // The inner api_key string is what gets encrypted and stored.
  EXPECT_EQ(fernet.decrypt(json::parse(contents())["rh_api_key"].get<std::string>()), "inner");
}

TEST_F(ServerConfigTest, StartUpChecksFallBackAndInstallTheTemplate) {
  config::Paths paths;
  paths.base_dir = dir.path();
  paths.resource_dir = dir.path() / "resources";
  std::filesystem::create_directories(paths.resource_dir);
  // The template sits in resource_dir under the same name the config file has in base_dir.
  auto tmpl = paths.resource_dir / "server_config.json";
  core::write_file_atomic(tmpl, R"({"admin_server_url": "https://template.example"})");

  auto cfg = make();
  ::testing::internal::CaptureStdout();
  // With no config file in base_dir, the checks copy the template there and load it.
  cfg.run_startup_checks(paths);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[配置] rh_api_key 异常（被其他密钥加密？），回退到默认值"), std::string::npos);
  EXPECT_NE(out.find("[启动] 已创建 server_config.json 模板（位于 EXE 同目录，可按需编辑）"), std::string::npos);
  EXPECT_EQ(address.get(), "https://template.example");
  // Loaded right away, so already signed; the template itself is untouched.
  EXPECT_TRUE(json::parse(contents()).contains("_signature"));
  EXPECT_EQ(core::read_file(tmpl), R"({"admin_server_url": "https://template.example"})");
}

}  // namespace
}  // namespace lumidrel::security
