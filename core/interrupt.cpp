#include "core/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace core {

namespace {

// Atomic rather than volatile sig_atomic_t: the handler may run on another
// thread than the one polling (a signal raised by a thread for itself), and
// a lock-free atomic is safe to use in a signal handler.
std::atomic<int> recorded_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_signal(int signal_number) {
  int none = 0;
  recorded_signal.compare_exchange_strong(none, signal_number);
}

}  // namespace

void record_interrupting_signals() {
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  // Restarted system calls keep file writes whole; the loops poll the flag.
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

int interrupting_signal() { return recorded_signal; }

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: {
      static char text[32];
      std::snprintf(text, sizeof text, "signal %d", signal_number);
      return text;
    }
  }
}

}  // namespace core
