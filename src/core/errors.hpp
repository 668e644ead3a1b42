#pragma once
// The one family of failures that units raise: a message for the user, an
// optional machine code and the kind of failure. The HTTP frame alone turns a
// kind into a status, so units below it never speak HTTP.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace lumidrel::core {

enum class ErrorKind {
  InvalidValue,      // the caller sent something we refuse
  Unauthorised,      // not signed in, or without valid credentials
  Forbidden,         // signed in, but not allowed
  NotFound,          // what was asked for is not there
  MethodNotAllowed,  // the address exists, not for this method
  Conflict,          // clashes with what is already there
  TooLarge,          // more data than we take
  RateLimited,       // too many requests for now
  Cancelled,         // the user called the work off
  Internal,          // our own failure
  UpstreamFailure,   // an outside service failed or answered nonsense
  Unavailable,       // not serving this now (for example while an update drains)
  UpstreamTimeout,   // an outside service did not answer in time
};

class AppError : public std::runtime_error {
 public:
  AppError(ErrorKind kind, std::string message, std::string code = {}, nlohmann::json extra = nlohmann::json::object())
      : std::runtime_error(message), kind_(kind), code_(std::move(code)), extra_(std::move(extra)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  // Additional reply fields (for example retry_after).
  const nlohmann::json& extra() const noexcept { return extra_; }

 private:
  ErrorKind kind_;
  std::string code_;
  nlohmann::json extra_;
};

// A refusal of a value the caller gave (bad option, bad box, bad name).
// AppError is a virtual base so that an error of another family can be an
// invalid value too (for example an image-generation options error) and
// still be one AppError; a class that derives from it therefore constructs
// AppError itself.
class InvalidValueError : public virtual AppError {
 public:
  explicit InvalidValueError(std::string message, std::string code = {})
      : AppError(ErrorKind::InvalidValue, std::move(message), std::move(code)) {}
};

// Something the caller named is not there (a file, a record): routes that
// answer "not found" catch this kind. A virtual base like the one above.
class NotFoundError : public virtual AppError {
 public:
  explicit NotFoundError(std::string message, std::string code = {})
      : AppError(ErrorKind::NotFound, std::move(message), std::move(code)) {}
};

}  // namespace lumidrel::core
