#pragma once
// What a route unit includes: the application with its route tables and
// guards, the request as a handler reads it, and the replies. The HTTP
// library itself stays behind these (see server.hpp).
#include "api/frame/app.hpp"
#include "api/frame/guards.hpp"
#include "api/frame/http.hpp"
#include "api/frame/replies.hpp"
#include "api/frame/request_context.hpp"
#include "api/frame/router.hpp"
#include "api/frame/session.hpp"
