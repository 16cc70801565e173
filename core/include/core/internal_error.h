// The library's own exception for states that should not occur.
#pragma once

#include <exception>
#include <string>

namespace core {

class internal_error_exception : public std::exception {
 public:
  explicit internal_error_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace core
