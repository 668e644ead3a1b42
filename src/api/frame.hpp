#pragma once
// What a route unit includes: the application with its route tables and
// guards, the request as a handler reads it, and the replies. The HTTP
// library itself stays behind these (see server.hpp).
#include "api/app.hpp"
#include "api/guards.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"
#include "api/request_context.hpp"
#include "api/router.hpp"
#include "api/session.hpp"
