// Looking at what an open directory holds without changing it: where a
// symbolic link leads (the shared lock that readers take is lock_shared()
// of core/fs.h, beside the exclusive one). Errors follow core/error_code.h.
#pragma once

#include <string>
#include <system_error>

#include "core/directory_handle.h"
#include "core/twine.h"

namespace core::fs {

/// The content of the symbolic link `name` in `directory` (readlinkat),
/// as it is, into `target`; EINVAL when `name` is not a link.
[[nodiscard]] std::error_code read_link(const directory_handle& directory, const twine& name,
                                        std::string& target);

}  // namespace core::fs
