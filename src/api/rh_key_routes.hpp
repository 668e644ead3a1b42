#pragma once
// The signed-in user's RunningHub keys and coin balances. The page only ever
// sees masked keys; the plain key leaves the program only towards RunningHub,
// when a balance is read live (balances are never stored).
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/rh_key_vault.hpp"

namespace lumidrel::api {

class ApiApp;

// RunningHub's account status for one key: its answer, or an exception whose
// message says what failed (and never contains the key).
using RhAccountStatus = std::function<nlohmann::ordered_json(const std::string& api_key)>;

struct RhKeyDeps {
  cloud::RhKeyVault& vault;
  RhAccountStatus account_status;
};

void register_rh_key_routes(ApiApp& app, RhKeyDeps deps);

}  // namespace lumidrel::api
