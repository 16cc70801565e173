/*
 * Exercises core::worker_thread through start(), join(), running() and wait_for_end(). The tests
 * compare signal masks taken before, inside and after a start, and inject start failures through
 * core::detail::set_thread_start_fault. Tasks that must still be running when they are checked
 * spin on an atomic flag until the test releases them.
 */
#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/signal_mask.h"
#include "support/test_support.h"

namespace {

TEST(worker_thread, runs_its_task_with_every_signal_blocked_and_leaves_the_callers_mask) {
  const sigset_t before = test_support::current_signal_mask();
  // A new thread inherits its creator's mask, so with SIGINT already blocked here the check on the
  // task's mask would prove nothing for it.
  ASSERT_EQ(sigismember(&before, SIGINT), 0);
  sigset_t in_task;
  // Starts empty, so the checks at the end fail if the task never ran.
  sigemptyset(&in_task);
  {
    core::worker_thread worker;
    ASSERT_NO_ERROR(worker.start([&] { in_task = test_support::current_signal_mask(); }));
    EXPECT_TRUE(test_support::same_signals(test_support::current_signal_mask(), before));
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
    // Has to precede the end of the block: the task spins until this is set, and leaving the block
    // is expected to wait for it.
    release = true;
  }
  EXPECT_TRUE(finished);
}

TEST(worker_thread, a_thread_that_cannot_start_leaves_the_callers_mask_whatever_failed) {
  const struct {
    const char* name;
    void (*fault)();
    std::errc reported;  ///< by start(); nothing when the failure is passed on
  } cases[] = {
      {"no thread left", [] { throw std::system_error(EAGAIN, std::generic_category()); },
       std::errc::resource_unavailable_try_again},
      {"no memory left", [] { throw std::bad_alloc(); }, std::errc::not_enough_memory},
      {"anything else", [] { throw std::logic_error("unexpected"); }, std::errc{}},
  };
  // A mask of the caller's own, which start() must give back.
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGUSR2);
  sigset_t original;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &own, &original), 0);
  const sigset_t before = test_support::current_signal_mask();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::worker_thread worker;
    bool ran = false;
    core::detail::set_thread_start_fault(c.fault);
    std::error_code result;
    try {
      result = worker.start([&ran] { ran = true; });
    } catch (const std::logic_error&) {
      // Marks the passed-on exception as value 0 in the generic category, which the third row
      // expects. A default std::error_code is 0 in the system category and compares unequal, so a
      // start() returning that would fail the row.
      result = std::make_error_code(std::errc{});
    }
    core::detail::set_thread_start_fault(nullptr);
    EXPECT_EQ(result, std::make_error_code(c.reported));
    EXPECT_TRUE(test_support::same_signals(test_support::current_signal_mask(), before));
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(worker.wait_for_end(std::chrono::milliseconds(0)));
    // The same worker starts once the fault is gone.
    ASSERT_NO_ERROR(worker.start([&ran] { ran = true; }));
    // ran is a plain bool, so it is read only after the join.
    worker.join();
    EXPECT_TRUE(ran);
  }
  // The mask belongs to the thread, so without this SIGUSR2 would stay blocked for tests run later
  // on it.
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

TEST(worker_thread, tells_when_its_task_has_ended) {
  std::atomic<bool> release = false;
  core::worker_thread worker;
  ASSERT_NO_ERROR(worker.start([&] {
    while (!release) std::this_thread::yield();
  }));
  EXPECT_FALSE(worker.wait_for_end(std::chrono::milliseconds(1)));
  release = true;
  EXPECT_TRUE(worker.wait_for_end(std::chrono::seconds(30)));
  EXPECT_TRUE(worker.running());  // ended, not yet joined
  worker.join();
  EXPECT_FALSE(worker.running());
}

}  // namespace
