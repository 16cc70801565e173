// Error codes of the base library.
//
// A failed system call is reported as its errno value in
// std::generic_category(), so that comparisons with std::errc conditions
// work; success is the default std::error_code (0, system category). Layers
// above core turn such codes into exceptions with core/system_error.h.
#pragma once

#include <system_error>

namespace core {

/// `error` (an errno value) as an error code of the generic category.
inline std::error_code errno_code(int error) { return {error, std::generic_category()}; }

/// The current errno as an error code of the generic category.
std::error_code last_errno_code();

}  // namespace core
