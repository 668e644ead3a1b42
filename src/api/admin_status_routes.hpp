#pragma once
// Whether the administration server can be reached, for the page to warn
// before registration or a password reset, which need it. Answered from the
// reachability check and its one-minute positive cache.
#include "admin_client/admin_session.hpp"

namespace lumidrel::api {

class ApiApp;

void register_admin_status_routes(ApiApp& app, admin_client::AdminClient& admin);

}  // namespace lumidrel::api
