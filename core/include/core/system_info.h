// Facts about the host system: kernel release and C library version.
//
// Nothing here throws; a fact that cannot be read is absent.
#pragma once

#include <optional>
#include <string>

namespace core {

/// The kernel release reported by uname ("6.1.0-18-amd64"), or none when
/// uname fails.
std::optional<std::string> kernel_release();

/// The version text of the running GNU C library ("2.36").
std::string libc_version();

}  // namespace core
