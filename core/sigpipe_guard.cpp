#include "core/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fmt/core.h>

namespace core {

struct sigpipe_guard::state {
  bool active = false;
  sigset_t sigpipe_set;
  sigset_t previous_mask;
  sigset_t pending;
  int was_pending = -1;  ///< -1 unknown, 0 no, 1 yes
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
  if (sigpending(&s.pending) == 0) s.was_pending = sigismember(&s.pending, SIGPIPE);
  if (s.was_pending == -1) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
    fmt::print("sigpending() failed with error {}", error);
    return;
  }
  s.active = true;
}

sigpipe_guard::~sigpipe_guard() {
  state& s = *state_;
  if (!s.active) return;
  if (s.was_pending == 0) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&s.sigpipe_set, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
}

}  // namespace core
