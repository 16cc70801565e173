/*
 * Throws std::system_error with the given code and the rendered text.
 */
#include "core/system_error.h"

namespace core {

void throw_system_error(std::error_code ec, const twine& text) {
  throw std::system_error(ec, text.str());
}

}  // namespace core
