#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "support/test_support.h"

namespace {

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&a, signal_number) != sigismember(&b, signal_number)) return false;
  }
  return true;
}

TEST(worker_thread, runs_its_task_with_every_signal_blocked_and_leaves_the_callers_mask) {
  const sigset_t before = current_mask();
  ASSERT_EQ(sigismember(&before, SIGINT), 0);
  sigset_t in_task;
  sigemptyset(&in_task);
  {
    core::worker_thread worker;
    ASSERT_NO_ERROR(worker.start([&] { in_task = current_mask(); }));
    EXPECT_TRUE(same_mask(current_mask(), before));
  }
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGXFSZ}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EQ(sigismember(&in_task, signal_number), 1);
  }
}

TEST(worker_thread, is_joined_by_its_owner_and_runs_one_task_at_a_time) {
  std::atomic<bool> finished = false;
  std::atomic<bool> release = false;
  {
    core::worker_thread worker;
    EXPECT_FALSE(worker.running());
    worker.join();  // nothing to wait for
    ASSERT_NO_ERROR(worker.start([&] {
      while (!release) std::this_thread::yield();
      finished = true;
    }));
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(worker.start([] {}), std::errc::device_or_resource_busy);
    release = true;
  }
  EXPECT_TRUE(finished);
}

}  // namespace
