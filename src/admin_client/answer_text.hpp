#pragma once
// How the image-generation client and the edge grant rules read the texts of
// the service's answers: shared by both units of admin_client, not part of
// its interface.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::admin_client::detail {

inline bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// A member's text (trimmed), or "" when it is absent or not text.
inline std::string trimmed_member(const nlohmann::json& obj, const char* key) {
  return std::string(core::trim(core::text_member(obj, key)));
}

// Text or a whole number as text; nothing for anything else.
inline std::optional<std::string> id_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_string()) return std::string(core::trim(it->get_ref<const std::string&>()));
  if (it->is_number_integer()) return it->dump();
  return std::nullopt;
}

}  // namespace lumidrel::admin_client::detail
