#include "app/fatal_error.h"

#include <cstdio>

namespace cli {

void print_fatal_error(const char* message) noexcept {
  // Standard error is unbuffered: three writes, and no formatting buffer.
  std::fputs("Fatal error: ", stderr);
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
}

}  // namespace cli
