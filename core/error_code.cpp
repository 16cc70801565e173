/*
 * Wraps the calling thread's current errno value through errno_code.
 */
#include "core/error_code.h"

#include <cerrno>

namespace core {

std::error_code last_errno_code() { return errno_code(errno); }

}  // namespace core
