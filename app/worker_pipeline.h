// Work handed from the calling thread to one worker thread, in order. The
// caller fills items taken from a fixed pool and hands them over through a
// bounded queue; the worker consumes each one and returns it to the pool,
// so that memory stays at the pool whatever the amount of work.
//
// The first failure wins and stops both sides. A consumer that throws has
// its exception kept, and the worker stops; the caller's next acquire() or
// finish() joins the worker and rethrows that exception. A caller that
// fails on its own side passes its exception to fail(), which lets the
// worker finish what was handed over (those items come before the failure),
// joins it and rethrows the worker's failure if there was one, otherwise
// the caller's. After an interrupting signal nothing more is consumed.
//
// Every wait of the caller looks for interrupting signals at least every
// 20 ms and throws interrupted_error once one arrived, after stopping and
// joining the worker. The worker is always joined before an exception
// leaves, and by the destructor.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/interruption.h"
#include "core/bounded_queue.h"
#include "core/interrupt.h"
#include "core/system_error.h"
#include "core/worker_thread.h"

namespace cli {

template <class Item>
class worker_pipeline {
 public:
  using consumer = std::function<void(Item&)>;

  /// Starts a worker that passes every item handed over to `consume`.
  /// Throws std::system_error when the thread cannot be started.
  worker_pipeline(std::vector<Item> pool, consumer consume)
      : consume_(std::move(consume)),
        filled_(pool.size(), wake_batch(pool.size())),
        free_(pool.size(), wake_batch(pool.size())) {
    for (Item& item : pool) free_.push(item);
    if (const std::error_code ec = thread_.start([this] { run(); })) {
      core::throw_system_error(ec, "Failed to start a worker thread");
    }
  }
  ~worker_pipeline() { stop(); }
  worker_pipeline(const worker_pipeline&) = delete;
  worker_pipeline& operator=(const worker_pipeline&) = delete;

  /// A free item from the pool, as the worker left it, for the caller to
  /// fill. Throws interrupted_error or the worker's failure.
  Item& acquire() {
    if (!holding_) {
      wait([&] { return free_.pop(held_, poll_interval); });
      holding_ = true;
    }
    return held_;
  }

  /// Whether an item was acquired and not yet handed over.
  bool holding() const { return holding_; }

  /// Queues the acquired item for the worker. Throws interrupted_error or
  /// the worker's failure.
  void hand_over() {
    wait([&] { return filled_.push(held_, poll_interval); });
    holding_ = false;
  }

  /// Waits until the worker has consumed everything handed over and joins
  /// it. Throws interrupted_error or the worker's failure.
  void finish() {
    filled_.close();
    thread_.join();
    rethrow_failure();
    throw_if_interrupted();
  }

  /// Ends the pipeline after the caller's own `failure` and throws the
  /// first failure (see above). With `hand_over_held` an acquired item is
  /// handed over first: it holds work done before the failure.
  [[noreturn]] void fail(std::exception_ptr failure, bool hand_over_held) {
    if (core::interrupting_signal() == 0) {
      if (holding_ && hand_over_held) filled_.push(held_);
      holding_ = false;
      filled_.close();
      thread_.join();
    }
    stop();
    rethrow_failure();
    std::rethrow_exception(std::move(failure));
  }

 private:
  static constexpr std::chrono::milliseconds poll_interval{20};

  // A side that waits is woken for a quarter of the pool at once: on one
  // core the threads then take turns every few items, not at each one.
  static std::size_t wake_batch(std::size_t pool) { return pool >= 8 ? pool / 4 : 1; }

  void run() {
    Item item;
    while (filled_.pop(item) == core::queue_result::ok) {
      try {
        consume_(item);
      } catch (...) {
        failure_ = std::current_exception();
        filled_.stop();
        free_.stop();
        return;
      }
      // Never waits: the free queue has a slot for every item.
      free_.push(item);
    }
  }

  /// Repeats `attempt` until it succeeds; a closed queue means that the
  /// worker failed.
  template <class Attempt>
  void wait(Attempt attempt) {
    for (;;) {
      const core::queue_result result = attempt();
      if (result == core::queue_result::ok) return;
      if (result == core::queue_result::closed || core::interrupting_signal() != 0) {
        stop();
        rethrow_failure();
        throw_if_interrupted();
        throw std::logic_error("worker pipeline used after it ended");
      }
    }
  }

  void stop() {
    filled_.stop();
    free_.stop();
    thread_.join();
  }

  /// The worker's failure; call only once the worker is joined.
  void rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
  }

  consumer consume_;
  core::bounded_queue<Item> filled_;
  core::bounded_queue<Item> free_;
  Item held_{};
  bool holding_ = false;
  std::exception_ptr failure_;
  core::worker_thread thread_;
};

}  // namespace cli
