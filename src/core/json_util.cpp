#include "core/json_util.hpp"

#include <cmath>
#include <cstdint>

namespace lumidrel::core {

std::string dump_api(const nlohmann::json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string dump_data(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json whole_or_fraction(double value) {
  // Beyond 2^53 a double has no fraction anyway, and the cast must stay in range.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15)
    return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace lumidrel::core
