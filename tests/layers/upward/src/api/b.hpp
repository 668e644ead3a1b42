#pragma once
// The HTTP library outside api/frame.
#include <httplib.h>

#include "core/a.hpp"
