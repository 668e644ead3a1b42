#pragma once
// Sign-in, registration, password reset, remembered accounts, automatic
// sign-in and account switching. Sign-in is local-first: the administration
// server is asked and its answer updates the local copy of the account, but a
// password that matches the local copy signs in even when the server is down.
#include <filesystem>
#include <string>
#include <string_view>

#include "admin_client/admin_session.hpp"
#include "security/fernet.hpp"
#include "storage/audit_log.hpp"
#include "storage/database.hpp"

namespace lumidrel::api {

class ApiApp;

struct AccountDeps {
  std::filesystem::path base_dir;       // BASE_DIR, for diagnostics
  std::filesystem::path remember_file;  // REMEMBER_FILE
  const security::Fernet& fernet;       // the local key
  storage::Database db;
  storage::AuditLog audit;
  admin_client::AdminClient& admin;
};

void register_account_routes(ApiApp& app, const AccountDeps& deps);

}  // namespace lumidrel::api
