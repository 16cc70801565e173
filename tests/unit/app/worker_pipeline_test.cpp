#include "app/worker_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/interruption.h"
#include "core/interrupt.h"

namespace {

using pipeline_t = cli::worker_pipeline<int>;

/// A pool of `size` items.
std::vector<int> pool(std::size_t size) { return std::vector<int>(size); }

std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(worker_pipeline, consumes_every_item_in_order_with_a_small_pool) {
  std::vector<int> consumed;
  {
    pipeline_t pipeline(pool(2), [&](int& item) { consumed.push_back(item); });
    for (int i = 0; i < 1000; ++i) {
      pipeline.acquire() = i;
      EXPECT_TRUE(pipeline.holding());
      pipeline.hand_over();
    }
    pipeline.finish();
  }
  ASSERT_EQ(consumed.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(consumed[static_cast<std::size_t>(i)], i);
}

TEST(worker_pipeline, the_first_failure_wins_on_either_side) {
  auto failing_at = [](int bad) {
    return [bad](int& item) {
      if (item == bad) throw std::runtime_error("worker failed at " + std::to_string(item));
    };
  };
  // The worker fails: the caller's next hand-over (or finish) rethrows it.
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(pool(2), failing_at(3));
              for (int i = 0;; ++i) {
                pipeline.acquire() = i;
                pipeline.hand_over();
              }
            }),
            "worker failed at 3");
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(pool(8), failing_at(3));
              for (int i = 0; i < 5; ++i) {
                pipeline.acquire() = i;
                pipeline.hand_over();
              }
              pipeline.finish();
            }),
            "worker failed at 3");
  // The caller fails later in the order than the worker: the worker's
  // failure came first, also when the caller noticed its own first.
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(pool(8), failing_at(3));
              for (int i = 0; i < 5; ++i) {
                pipeline.acquire() = i;
                pipeline.hand_over();
              }
              pipeline.fail(std::make_exception_ptr(std::runtime_error("caller failed")), false);
            }),
            "worker failed at 3");
  // Only the caller fails: what it handed over, and the item it held when
  // asked to, are consumed before its failure is thrown.
  std::vector<int> consumed;
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(pool(8), [&](int& item) { consumed.push_back(item); });
              for (int i = 0; i < 5; ++i) {
                pipeline.acquire() = i;
                pipeline.hand_over();
              }
              pipeline.acquire() = 5;
              pipeline.fail(std::make_exception_ptr(std::runtime_error("caller failed")), true);
            }),
            "caller failed");
  EXPECT_EQ(consumed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(worker_pipeline, an_interrupting_signal_ends_a_wait_for_a_stalled_worker) {
  // The recorded signal stays for the process: run in a child.
  EXPECT_EXIT(
      {
        core::record_interrupting_signals();
        try {
          // Slower than the caller's waits: the caller notices the signal
          // while the worker still holds the only item, and joins it.
          pipeline_t pipeline(
              pool(1), [](int&) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
          pipeline.acquire() = 1;
          pipeline.hand_over();
          std::raise(SIGHUP);
          // The worker holds the only item: this wait ends with the signal.
          pipeline.acquire();
          std::exit(4);
        } catch (const cli::interrupted_error& e) {
          std::exit(e.signal_number() == SIGHUP ? 3 : 5);
        }
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
