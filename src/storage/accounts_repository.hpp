#pragma once
// The local account tables: `users`, the copy of every account that signed in
// on this machine (so signing in works while the administration server is
// away), and `card_sessions`, one row per account and session id. Every
// statement on them lives here; callers pass and receive rows, never SQL.
// Each call opens a connection of its own, like every other database use.
#include <optional>
#include <string>

#include "storage/database.hpp"

namespace lumidrel::storage {

struct UserRow {
  std::string account;
  std::string password_hash;  // hash_password's text form
  std::string status;         // "active", "frozen", or whatever the administration server sent
};

struct CardSession {
  std::string user_account;
  std::string session_id;
};

class AccountsRepository {
 public:
  explicit AccountsRepository(Database db) : db_(std::move(db)) {}

  // The account's row; nullopt when there is none. A NULL column reads as "".
  std::optional<UserRow> find_user(const std::string& account) const;
  // The account's status; nullopt when the account has no row.
  std::optional<std::string> account_status(const std::string& account) const;

  // Adds the row unless a row has its account already: the unique account
  // column decides between two writers at once. True when it was added.
  bool add_user(const UserRow& row) const;
  // The changes below answer whether a row was there to change.
  bool set_password_hash(const std::string& account, const std::string& password_hash) const;
  bool set_status(const std::string& account, const std::string& status) const;
  bool remove_user(const std::string& account) const;

  // Creates the seed account with status "active" when both names are
  // non-empty and no row has the account. The password is hashed only then.
  void seed_users(const std::string& seed_account, const std::string& seed_password) const;

  // Records a session id for an account; a session id already recorded stays
  // as it is. True when a row was added.
  bool add_session(const CardSession& session) const;
  std::optional<CardSession> find_session(const std::string& session_id) const;

 private:
  Database db_;
};

}  // namespace lumidrel::storage
