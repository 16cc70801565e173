// Error codes of the base library and the one way to raise them above it.
//
// A failed system call is reported as its errno value in
// std::generic_category(), so that comparisons with std::errc conditions
// work; success is the default std::error_code (0, system category).
#pragma once

#include <string>
#include <system_error>

namespace core {

/// `error` (an errno value) as an error code of the generic category.
inline std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}

/// The current errno as an error code of the generic category.
std::error_code last_errno_code();

/// Throws std::system_error whose what() is "`text`: <system description>".
/// For the layers above the base library, which turn results into exceptions.
[[noreturn]] void throw_system_error(std::error_code ec, const std::string& text);

}  // namespace core
