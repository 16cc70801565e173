#include "app/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace cli {

namespace {

// Enough for an exception object and what unwinding allocates; small
// enough to come from the heap, where a freed block is used again.
constexpr std::size_t failure_reserve_size = 64 * 1024;

void* failure_reserve = nullptr;

void give_back_reserve() {
  std::free(failure_reserve);
  failure_reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

void print_fatal_error(const char* message) noexcept {
  // Standard error is unbuffered: three writes, and no formatting buffer.
  std::fputs("Fatal error: ", stderr);
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
}

bool set_aside_memory_for_failure() noexcept {
  if (failure_reserve != nullptr) return true;
  failure_reserve = std::malloc(failure_reserve_size);
  if (failure_reserve == nullptr) return false;
  std::set_new_handler(give_back_reserve);
  return true;
}

}  // namespace cli
