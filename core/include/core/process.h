// Facts about the running process.
#pragma once

#include <system_error>

namespace core {

/// Whether the effective user id is 0.
[[nodiscard]] bool is_superuser();

/// Ignores SIGXFSZ for the whole process: a write beyond the file-size
/// limit then fails with EFBIG and is reported like any other write
/// failure, instead of ending the process before anything is undone.
/// Called once at program start.
[[nodiscard]] std::error_code ignore_file_size_signal();

}  // namespace core
