#include "core/error_code.h"

#include <cerrno>

namespace core {

std::error_code last_errno_code() { return errno_code(errno); }

void throw_system_error(std::error_code ec, const std::string& text) {
  throw std::system_error(ec, text);
}

}  // namespace core
