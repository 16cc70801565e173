#include "core/interrupt.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace core {

namespace {

// Atomic rather than volatile sig_atomic_t: the handler may run on another
// thread than the one polling (a signal raised by a thread for itself), and
// a lock-free atomic is safe to use in a signal handler.
std::atomic<int> recorded_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free);

// How many sigpipe_guards hold SIGPIPE blocked.
std::atomic<int> sigpipe_holders = 0;

void record(int signal_number) noexcept {
  int none = 0;
  recorded_signal.compare_exchange_strong(none, signal_number);
}

/// Whether the reader of standard output has gone: a write would fail with
/// EPIPE. Safe in a signal handler.
bool standard_output_lost() noexcept {
  pollfd output{STDOUT_FILENO, 0, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

/// Whether a SIGPIPE with this origin is an interruption. The kernel
/// raises SIGPIPE for a write into a pipe or socket without reader as if
/// the writer had sent it to itself, so the origin tells another process's
/// SIGPIPE from one of our own writes; among those, a write to standard
/// output is told from a socket's by the state of standard output.
bool sigpipe_counts(const siginfo_t& info) noexcept {
  const bool own =
      (info.si_code == SI_USER || info.si_code == SI_TKILL) && info.si_pid == ::getpid();
  return !own || standard_output_lost();
}

extern "C" void record_signal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (signal_number != SIGPIPE || info == nullptr || sigpipe_counts(*info)) {
    record(signal_number);
  }
  errno = saved_errno;
}

}  // namespace

void record_interrupting_signals() {
  struct sigaction action {};
  action.sa_sigaction = record_signal;
  sigemptyset(&action.sa_mask);
  // Restarted system calls keep file writes whole; the loops poll the flag.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

int interrupting_signal() {
  if (sigpipe_holders.load(std::memory_order_relaxed) > 0 && recorded_signal == 0) {
    take_held_sigpipes();
  }
  return recorded_signal;
}

void take_held_sigpipes() noexcept {
  const int saved_errno = errno;
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) {
    errno = saved_errno;
    return;
  }
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  const timespec no_wait{0, 0};
  siginfo_t info{};
  // One may be pending for the thread and one for the process.
  for (;;) {
    const int taken = ::sigtimedwait(&sigpipe_only, &info, &no_wait);
    if (taken == SIGPIPE) {
      if (sigpipe_counts(info)) record(SIGPIPE);
      continue;
    }
    if (taken < 0 && errno == EINTR) continue;
    errno = saved_errno;
    return;
  }
}

void hold_sigpipe(bool held) noexcept {
  sigpipe_holders.fetch_add(held ? 1 : -1, std::memory_order_relaxed);
}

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
