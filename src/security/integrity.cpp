/*
 * Builds and checks the integrity record. save_integrity_hash hashes the database and key files,
 * joins the two hex digests with a colon and appends an HMAC of that text under the session
 * secret. verify_db_integrity splits the record at its last colon and checks the signature before
 * comparing each digest with a fresh one. report_db_integrity_at_start saves when the record is
 * missing and verifies otherwise.
 */
#include "security/integrity.hpp"

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::security {

namespace {

std::string db_digest(const std::filesystem::path& db_file) {
  std::error_code ec;
  // A missing database hashes to the empty string, so a record written before the database exists
  // verifies only while it stays missing.
  if (!std::filesystem::exists(db_file, ec)) return {};
  return core::to_hex(core::sha256(core::read_file(db_file)));
}

std::string key_digest(const std::filesystem::path& key_file) {
  return core::to_hex(core::sha256(core::read_file(key_file)));
}

std::string sign(std::string_view digests, std::string_view session_secret) {
  return core::to_hex(core::hmac_sha256(session_secret, digests));
}

}  // namespace

void save_integrity_hash(const IntegrityFiles& files, std::string_view session_secret) {
  auto digests = db_digest(files.db_file) + ":" + key_digest(files.key_file);
  core::write_file_atomic(files.integrity_file, digests + ":" + sign(digests, session_secret));
}

IntegrityVerdict verify_db_integrity(const IntegrityFiles& files, std::string_view session_secret) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(files.integrity_file, ec)) return {false, "完整性文件不存在（首次运行？）"};
    auto content = std::string(core::trim(core::read_file(files.integrity_file)));
    // Splitting at the last colon leaves "{db}:{key}" as the signed text; hex digests hold no
    // colon, so the first colon of that part separates them.
    auto last = content.rfind(':');
    if (last == std::string::npos) return {false, "完整性文件格式损坏"};
    auto digests = content.substr(0, last);
    auto signature = content.substr(last + 1);
    // The signature is checked first, so an edited record reports tampering rather than a changed
    // file.
    if (!core::constant_time_equals(sign(digests, session_secret), signature)) return {false, "完整性签名被篡改"};
    auto first = digests.find(':');
    if (first == std::string::npos) return {false, "完整性校验异常: 摘要字段缺失"};
    if (digests.substr(0, first) != db_digest(files.db_file)) return {false, "数据库文件已被篡改"};
    if (digests.substr(first + 1) != key_digest(files.key_file)) return {false, "加密密钥已被篡改"};
    return {true, "完整性校验通过"};
  } catch (const std::exception& e) {
    return {false, std::string("完整性校验异常: ") + e.what()};
  }
}

void report_db_integrity_at_start(const IntegrityFiles& files, std::string_view session_secret) {
  std::error_code ec;
  if (!std::filesystem::exists(files.integrity_file, ec)) {
    try {
      save_integrity_hash(files, session_secret);
      core::console_line("[安全] 已创建数据库完整性校验文件");
    } catch (const std::exception& e) {
      core::console_line(std::string("[安全] 警告: 创建数据库完整性校验文件失败: ") + e.what());
    }
    return;
  }
  auto verdict = verify_db_integrity(files, session_secret);
  core::console_line(verdict.passed ? "[安全] " + verdict.message : "[安全] 警告: " + verdict.message);
}

}  // namespace lumidrel::security
