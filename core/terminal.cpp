#include "core/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace core {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool is_terminal(std::FILE* stream) { return stream != nullptr && is_terminal(::fileno(stream)); }

int terminal_columns(int fd) {
  // Zeroed first: a failed query leaves 0 columns.
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace core
