#pragma once
// The one family of failures that units raise: a message for the user, an
// optional machine code and the HTTP status a route answers with.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace lumidrel::core {

class AppError : public std::runtime_error {
 public:
  AppError(int status, std::string message, std::string code = {}, nlohmann::json extra = nlohmann::json::object())
      : std::runtime_error(message), status_(status), code_(std::move(code)), extra_(std::move(extra)) {}

  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  // Additional reply fields (for example retry_after).
  const nlohmann::json& extra() const noexcept { return extra_; }

 private:
  int status_;
  std::string code_;
  nlohmann::json extra_;
};

// A refusal of a value the caller gave (bad option, bad box, bad name):
// routes that answer "invalid input" catch this kind. AppError is a virtual
// base so that an error of another family can be an invalid value too
// (for example an image-generation options error) and still be one AppError;
// a class that derives from it therefore constructs AppError itself.
class InvalidValueError : public virtual AppError {
 public:
  explicit InvalidValueError(std::string message, std::string code = {}, int status = 400)
      : AppError(status, std::move(message), std::move(code)) {}
};

// Something the caller named is not there (a file, a record): routes that
// answer "not found" catch this kind. A virtual base like the one above.
class NotFoundError : public virtual AppError {
 public:
  explicit NotFoundError(std::string message, std::string code = {}, int status = 404)
      : AppError(status, std::move(message), std::move(code)) {}
};

}  // namespace lumidrel::core
