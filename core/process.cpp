#include "core/process.h"

#include <signal.h>
#include <unistd.h>

namespace core {

bool is_superuser() { return ::geteuid() == 0; }

void ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace core
