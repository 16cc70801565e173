/*
 * Tells whether the effective user is root, and ignores SIGXFSZ so that a write past the file size
 * limit fails with an error instead of ending the process.
 */
#include "core/process.h"

#include <signal.h>
#include <unistd.h>

#include "core/error_code.h"

namespace core {

bool is_superuser() { return ::geteuid() == 0; }

std::error_code ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGXFSZ, &action, nullptr) != 0) {
    return last_errno_code();
  }
  return {};
}

}  // namespace core
