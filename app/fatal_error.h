// How a command reports the failure that ends it, also when the failure is
// that memory ran out.
#pragma once

namespace cli {

/// Prints "Fatal error: {message}\n" to standard error. Never throws and
/// allocates nothing, so that a run that failed for want of memory still
/// reports it and goes on to its rollback.
void print_fatal_error(const char* message) noexcept;

/// Sets a little memory aside, once per process, for the failure that ends
/// a run when memory runs out: the first allocation that fails gives it
/// back and throws std::bad_alloc, so that the exception has memory to be
/// thrown with (without it the runtime can only abort). False when not even
/// that much is left; the caller then fails at once.
bool set_aside_memory_for_failure() noexcept;

}  // namespace cli
