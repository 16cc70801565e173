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
}

sigpipe_guard::~sigpipe_guard() {
  state& s = *state_;
  if (!s.active) return;
  if (!s.was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&s.sigpipe_set, nullptr, &no_wait) == -1 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
}

}  // namespace core
