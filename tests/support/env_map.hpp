#pragma once
// Environment variables for one test, handed to the code under test as the
// lookup it takes in place of the process environment. The lookup reads the
// map as it is at each call, so a test may change variables afterwards (and
// copies of the lookup stay valid after the EnvMap is gone).
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_info.hpp"

namespace lumidrel::testing {

class EnvMap {
 public:
  EnvMap() : vars_(std::make_shared<std::map<std::string, std::string>>()) {}
  EnvMap(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(std::make_shared<std::map<std::string, std::string>>(vars)) {}
  // Not explicit: a table of cases may hold plain maps.
  EnvMap(std::map<std::string, std::string> vars)
      : vars_(std::make_shared<std::map<std::string, std::string>>(std::move(vars))) {}

  std::string& operator[](const std::string& name) { return (*vars_)[name]; }
  void erase(const std::string& name) { vars_->erase(name); }

  platform::EnvLookup lookup() const {
    return [vars = vars_](std::string_view name) -> std::optional<std::string> {
      auto it = vars->find(std::string(name));
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
  }
  // Passed as it is wherever a lookup is taken.
  operator platform::EnvLookup() const { return lookup(); }

 private:
  std::shared_ptr<std::map<std::string, std::string>> vars_;
};

}  // namespace lumidrel::testing
