// Looking at what an open directory holds without changing it: whether a
// run holds a directory's lock, and where a symbolic link leads. Errors
// follow core/error_code.h.
#pragma once

#include <string>
#include <system_error>

#include "core/directory_handle.h"
#include "core/twine.h"

namespace core::fs {

/// Takes the shared advisory lock (flock) of the open directory or file
/// `fd` without waiting: EWOULDBLOCK when another open file description
/// holds it exclusively. The lock goes with the last descriptor of this
/// open. A path-only descriptor gives EBADF.
[[nodiscard]] std::error_code lock_shared(int fd);

/// The content of the symbolic link `name` in `directory` (readlinkat),
/// as it is, into `target`; EINVAL when `name` is not a link.
[[nodiscard]] std::error_code read_link(const directory_handle& directory, const twine& name,
                                        std::string& target);

}  // namespace core::fs
