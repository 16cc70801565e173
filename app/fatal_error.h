// How a command reports the failure that ends it.
#pragma once

namespace cli {

/// Prints "Fatal error: {message}\n" to standard error. Never throws and
/// allocates nothing, so that a run that failed for want of memory still
/// reports it and goes on to its rollback.
void print_fatal_error(const char* message) noexcept;

}  // namespace cli
