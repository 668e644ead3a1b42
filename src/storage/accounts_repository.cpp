/*
 * Implements AccountsRepository with one SQL statement per method, each on a fresh connection from
 * db_. Lookups read only the first matching row and answer nullopt when there is none. Writes
 * report whether any row changed, and with INSERT OR IGNORE a duplicate key gives false rather
 * than an error. seed_users is built on find_user and add_user.
 */
#include "storage/accounts_repository.hpp"

#include "security/passwords.hpp"

namespace lumidrel::storage {

std::optional<UserRow> AccountsRepository::find_user(const std::string& account) const {
  auto conn = db_.get_db();
  auto st = conn.query("SELECT account, password, status FROM users WHERE account = ?", {account});
  // step() is false when no row matched.
  if (!st.step()) return std::nullopt;
  return UserRow{st.text("account"), st.text("password"), st.text("status")};
}

std::optional<std::string> AccountsRepository::account_status(const std::string& account) const {
  auto conn = db_.get_db();
  auto st = conn.query("SELECT status FROM users WHERE account = ?", {account});
  if (!st.step()) return std::nullopt;
  return st.text("status");
}

bool AccountsRepository::add_user(const UserRow& row) const {
  // A row that already has the account turns the insert into zero changes, so the second of two
  // racing seeders gets false.
  return db_.get_db().run("INSERT OR IGNORE INTO users (account, password, status) VALUES (?, ?, ?)",
                          {row.account, row.password_hash, row.status}) > 0;
}

bool AccountsRepository::set_password_hash(const std::string& account, const std::string& password_hash) const {
  // An unknown account changes no row and answers false.
  return db_.get_db().run("UPDATE users SET password = ? WHERE account = ?", {password_hash, account}) > 0;
}

bool AccountsRepository::set_status(const std::string& account, const std::string& status) const {
  return db_.get_db().run("UPDATE users SET status = ? WHERE account = ?", {status, account}) > 0;
}

bool AccountsRepository::remove_user(const std::string& account) const {
  return db_.get_db().run("DELETE FROM users WHERE account = ?", {account}) > 0;
}

void AccountsRepository::seed_users(const std::string& seed_account, const std::string& seed_password) const {
  // Either name empty means there is no seed account to create.
  if (seed_account.empty() || seed_password.empty()) return;
  // Hashing takes a noticeable moment at every start; skip it when the
  // account is there. The other process may seed at the same moment, and
  // add_user lets the first one win.
  if (find_user(seed_account)) return;
  add_user({seed_account, security::hash_password(seed_password), "active"});
}

bool AccountsRepository::add_session(const CardSession& session) const {
  // A session id already recorded is ignored and answers false.
  return db_.get_db().run("INSERT OR IGNORE INTO card_sessions (user_account, session_id) VALUES (?, ?)",
                          {session.user_account, session.session_id}) > 0;
}

std::optional<CardSession> AccountsRepository::find_session(const std::string& session_id) const {
  auto conn = db_.get_db();
  auto st = conn.query("SELECT user_account, session_id FROM card_sessions WHERE session_id = ?", {session_id});
  if (!st.step()) return std::nullopt;
  return CardSession{st.text("user_account"), st.text("session_id")};
}

}  // namespace lumidrel::storage
