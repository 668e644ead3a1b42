#pragma once
// Upward: core may not include api.
#include "api/b.hpp"
