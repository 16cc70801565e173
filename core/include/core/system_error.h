// The one place where an error code from the base library becomes an
// exception: layers above core report a failed call with a text of their own
// followed by the system's description, e.g. "Failed to get current path:
// No such file or directory".
#pragma once

#include <system_error>

#include "core/twine.h"

namespace core {

/// Throws std::system_error carrying `ec`; its what() is `text`, ": " and
/// the system's message for `ec`.
[[noreturn]] void throw_system_error(std::error_code ec, const twine& text);

}  // namespace core
