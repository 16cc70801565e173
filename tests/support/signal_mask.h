// The calling thread's signal mask, for tests that check it is given back.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace test_support {

/// The calling thread's signal mask.
inline sigset_t current_signal_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

/// Whether `a` and `b` hold the same signals.
inline bool same_signals(const sigset_t& a, const sigset_t& b) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&a, signal_number) != sigismember(&b, signal_number)) return false;
  }
  return true;
}

}  // namespace test_support
