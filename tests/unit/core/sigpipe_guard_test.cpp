/*
 * Checks that the guard keeps SIGPIPE blocked while it lives and then leaves the thread's mask and
 * pending signals as it found them. One test raises the signal under the guard, the other before
 * it.
 */
#include "core/sigpipe_guard.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <ctime>

namespace {

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Compares by membership, because sigset_t is opaque and has no equality of its own. Signal
// numbers start at 1.
bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&a, signal_number) != sigismember(&b, signal_number)) return false;
  }
  return true;
}

TEST(sigpipe_guard, blocks_sigpipe_while_held_and_swallows_one_raised_meanwhile) {
  const sigset_t before = current_mask();
  ASSERT_EQ(sigismember(&before, SIGPIPE), 0);
  {
    core::sigpipe_guard guard;
    const sigset_t held = current_mask();
    EXPECT_EQ(sigismember(&held, SIGPIPE), 1);
    // With SIGPIPE's default action this would end the test program.
    std::raise(SIGPIPE);
    EXPECT_TRUE(sigpipe_pending());
  }
  // The guard has to take the pending signal before it unblocks SIGPIPE, or the signal would be
  // delivered there.
  EXPECT_FALSE(sigpipe_pending());
  EXPECT_TRUE(same_mask(current_mask(), before));
}

TEST(sigpipe_guard, leaves_an_earlier_pending_sigpipe_pending_and_the_mask_blocked) {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  sigset_t original;
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, &original);
  std::raise(SIGPIPE);
  const sigset_t before = current_mask();
  { core::sigpipe_guard guard; }
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(same_mask(current_mask(), before));

  // The signal is taken before the mask is restored, since unblocking it while pending would end
  // the program. The zero timeout only polls.
  const timespec no_wait{0, 0};
  sigtimedwait(&sigpipe_only, nullptr, &no_wait);
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

}  // namespace
