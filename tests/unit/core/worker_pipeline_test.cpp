#include "core/worker_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupt.h"
#include "support/signal_mask.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using pipeline_t = core::worker_pipeline<int>;

/// What the tests' interruption checks throw.
struct interrupted_by_test : std::runtime_error {
  interrupted_by_test() : std::runtime_error("interrupted") {}
};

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

/// Something that happens once, and can be waited for from another thread.
class event_t {
 public:
  void set() {
    {
      const std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  /// Waits at most `limit` (a bound for a broken test); whether it happened.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

/// A started pipeline; fails the test when its thread does not start.
void started(pipeline_t& pipeline) { EXPECT_NO_ERROR(pipeline.start()); }

TEST(worker_pipeline, hands_every_item_over_in_order_from_either_start) {
  for (const std::size_t size : {1u, 2u, 8u, 16u}) {
    SCOPED_TRACE(size);
    // A pool that starts with the caller: the caller produces.
    std::vector<int> consumed;
    {
      pipeline_t pipeline(
          pool(size), [&](int& item) { consumed.push_back(item); }, nullptr);
      started(pipeline);
      for (int i = 0; i < 1000; ++i) {
        pipeline.acquire() = i;
        EXPECT_TRUE(pipeline.holding());
        pipeline.hand_over();
        EXPECT_FALSE(pipeline.holding());
      }
      pipeline.finish();
    }
    ASSERT_EQ(consumed.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(consumed[static_cast<std::size_t>(i)], i);

    // A pool that starts with the worker: every item is a request that
    // comes back done, in the order sent.
    int next = 0;
    pipeline_t requests(pool(size), [&next](int& item) { item = next++; }, nullptr,
                        {core::pool_start::worker, core::interrupted_work::dropped});
    started(requests);
    for (int i = 0; i < 1000; ++i) {
      if (requests.holding()) requests.hand_over();
      ASSERT_EQ(requests.acquire(), i);
    }
    requests.finish();
  }
}

/// Hands 0 to 4 over to `consume` through a pool of eight, then fails
/// with "caller failed" while it holds 5.
void fail_while_holding_the_sixth(const pipeline_t::consumer& consume) {
  pipeline_t pipeline(pool(8), consume, nullptr);
  started(pipeline);
  for (int i = 0; i < 5; ++i) {
    pipeline.acquire() = i;
    pipeline.hand_over();
  }
  pipeline.acquire() = 5;
  pipeline.fail(std::make_exception_ptr(std::runtime_error("caller failed")));
}

TEST(worker_pipeline, the_first_failure_wins_on_either_side) {
  auto failing_at = [](int bad) {
    return [bad](int& item) {
      if (item == bad) throw std::runtime_error("worker failed at " + std::to_string(item));
    };
  };
  // The worker fails: the caller's next wait (or finish) rethrows it.
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(pool(2), failing_at(3), nullptr);
              started(pipeline);
              for (int i = 0;; ++i) {
                pipeline.acquire() = i;
                pipeline.hand_over();
              }
            }),
            "worker failed at 3");
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(pool(8), failing_at(3), nullptr);
              started(pipeline);
              for (int i = 0; i < 5; ++i) {
                pipeline.acquire() = i;
                pipeline.hand_over();
              }
              pipeline.finish();
            }),
            "worker failed at 3");
  // The caller fails later in the order than the worker: the worker's
  // failure came first, also when the caller noticed its own first.
  EXPECT_EQ(failure_of([&] { fail_while_holding_the_sixth(failing_at(3)); }), "worker failed at 3");
  // The worker fails on the item in hand while the caller is interrupted:
  // that item was handed over before.
  EXPECT_EQ(failure_of([&] {
              pipeline_t pipeline(
                  pool(1),
                  [](int& item) {
                    std::this_thread::sleep_for(50ms);
                    throw std::runtime_error("worker failed at " + std::to_string(item));
                  },
                  [] { throw interrupted_by_test(); });
              started(pipeline);
              pipeline.acquire() = 0;
              pipeline.hand_over();
              pipeline.acquire();
            }),
            "worker failed at 0");
  // Only the caller fails: what it handed over is consumed before its
  // failure is thrown, the item it held is not.
  std::vector<int> consumed;
  EXPECT_EQ(failure_of([&] {
              fail_while_holding_the_sixth([&](int& item) { consumed.push_back(item); });
            }),
            "caller failed");
  EXPECT_EQ(consumed, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(worker_pipeline, once_ended_by_a_failure_every_call_rethrows_it) {
  pipeline_t pipeline(
      pool(2), [](int&) { throw std::runtime_error("worker failed"); }, nullptr);
  started(pipeline);
  pipeline.acquire() = 1;
  pipeline.hand_over();
  EXPECT_EQ(failure_of([&] { pipeline.finish(); }), "worker failed");
  EXPECT_EQ(failure_of([&] { pipeline.acquire(); }), "worker failed");
  EXPECT_EQ(failure_of([&] { pipeline.hand_over(); }), "worker failed");
  EXPECT_EQ(failure_of([&] { pipeline.finish(); }), "worker failed");
  EXPECT_EQ(
      failure_of([&] { pipeline.fail(std::make_exception_ptr(std::runtime_error("later"))); }),
      "worker failed");
}

TEST(worker_pipeline, an_interruption_ends_each_wait_after_joining_the_worker) {
  enum class wait_kind { acquire, finish, fail };
  const struct {
    const char* name;
    wait_kind wait;
    core::interrupted_work work;
    const char* failure;
  } cases[] = {
      {"acquire, dropped", wait_kind::acquire, core::interrupted_work::dropped, "interrupted"},
      {"finish, dropped", wait_kind::finish, core::interrupted_work::dropped, "interrupted"},
      {"fail, dropped", wait_kind::fail, core::interrupted_work::dropped, "caller failed"},
      {"acquire, completed", wait_kind::acquire, core::interrupted_work::completed, "interrupted"},
      {"fail, completed", wait_kind::fail, core::interrupted_work::completed, "caller failed"},
  };
  constexpr int queued = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    event_t checked;
    std::atomic<int> consumed = 0;
    std::atomic<bool> consuming = false;
    std::string failure;
    int consumed_when_thrown = -1;
    {
      // Every item waits until the caller has been interrupted, and a
      // little more, so that an interruption that drops the work visibly
      // stops the worker before it got through the queue.
      pipeline_t pipeline(
          pool(queued + 1),
          [&](int&) {
            consuming = true;
            checked.wait();
            std::this_thread::sleep_for(50ms);
            ++consumed;
            consuming = false;
          },
          [&] {
            checked.set();
            throw interrupted_by_test();
          },
          {core::pool_start::caller, c.work});
      started(pipeline);
      for (int i = 0; i < queued; ++i) {
        pipeline.acquire() = i;
        pipeline.hand_over();
      }
      try {
        switch (c.wait) {
          case wait_kind::acquire:
            // One item is left in the pool: the second acquire waits.
            pipeline.acquire() = queued;
            pipeline.hand_over();
            pipeline.acquire();
            break;
          case wait_kind::finish: pipeline.finish(); break;
          case wait_kind::fail:
            pipeline.acquire() = queued;
            pipeline.fail(std::make_exception_ptr(std::runtime_error("caller failed")));
        }
      } catch (const std::exception& e) {
        failure = e.what();
        consumed_when_thrown = consumed;
        EXPECT_FALSE(consuming);
      }
    }
    EXPECT_EQ(failure, c.failure);
    // The worker was joined before the exception left: the destructor
    // found nothing more to wait for.
    EXPECT_EQ(consumed, consumed_when_thrown);
    if (c.work == core::interrupted_work::dropped) {
      EXPECT_LT(consumed, queued);
    } else {
      // Everything handed over was consumed; the item fail() found held
      // was not handed over.
      EXPECT_EQ(consumed, c.wait == wait_kind::fail ? queued : queued + 1);
    }
  }
}

TEST(worker_pipeline, an_interrupting_signal_ends_a_wait_for_a_stalled_worker) {
  // The recorded signal stays for the process: run in a child.
  EXPECT_EXIT(
      {
        if (core::record_interrupting_signals()) std::_Exit(99);
        // The worker holds the only item until the caller's wait has
        // noticed the signal, and is joined then.
        event_t noticed;
        pipeline_t pipeline(
            pool(1), [&](int&) { noticed.wait(); },
            [&] {
              if (const int signal_number = core::interrupting_signal()) {
                noticed.set();
                throw std::runtime_error(core::signal_name(signal_number));
              }
            });
        if (pipeline.start()) std::exit(6);
        pipeline.acquire() = 1;
        pipeline.hand_over();
        std::raise(SIGHUP);
        // The worker holds the only item: this wait ends with the signal.
        const std::string failure = failure_of([&] { pipeline.acquire(); });
        std::exit(failure == "SIGHUP" ? 3 : 5);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(worker_pipeline, a_thread_that_cannot_start_is_an_error_and_leaves_the_mask) {
  const sigset_t before = test_support::current_signal_mask();
  core::detail::set_thread_start_fault([] { throw std::bad_alloc(); });
  std::error_code started_with;
  {
    pipeline_t pipeline(
        pool(2), [](int&) {}, nullptr);
    started_with = pipeline.start();
  }
  core::detail::set_thread_start_fault(nullptr);
  EXPECT_EQ(started_with, std::errc::not_enough_memory);
  EXPECT_TRUE(test_support::same_signals(test_support::current_signal_mask(), before));
}

}  // namespace
