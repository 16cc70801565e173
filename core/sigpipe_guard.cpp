#include "core/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include <fmt/core.h>

#include "core/interrupt.h"

namespace core {

struct sigpipe_guard::state {
  bool active = false;
  sigset_t sigpipe_set;
  sigset_t previous_mask;
  bool was_pending = false;
};

sigpipe_guard::sigpipe_guard() : state_(std::make_unique<state>()) {
  state& s = *state_;
  sigemptyset(&s.sigpipe_set);
  sigaddset(&s.sigpipe_set, SIGPIPE);
  if (const int result = pthread_sigmask(SIG_BLOCK, &s.sigpipe_set, &s.previous_mask);
      result != 0) {
    fmt::print("pthread_sigmask() failed with error {}\n", result);
    return;
  }
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
    fmt::print("sigpending() failed with error {}", error);
    return;
  }
  s.was_pending = sigismember(&pending, SIGPIPE) == 1;
  s.active = true;
  hold_sigpipe(true);
}

sigpipe_guard::~sigpipe_guard() {
  state& s = *state_;
  if (!s.active) return;
  // A SIGPIPE raised meanwhile is consumed; one that counts as an
  // interruption (sent by another process, or raised by a write to a
  // standard output without reader) is recorded as the handler would.
  if (!s.was_pending) take_held_sigpipes();
  hold_sigpipe(false);
  pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
}

}  // namespace core
