// Work handed from the calling thread to one worker thread and back, in
// order, over a fixed pool of items: memory stays at the pool, whatever the
// amount of work.
//
// Queues. Two bounded queues, each with a slot for every item of the pool:
// - to_worker: filled by the caller (hand_over(); the constructor puts the
//   pool there when it starts with the worker), emptied by the worker only;
// - from_worker: filled by the worker with each item once consumed (the
//   constructor puts the pool there when it starts with the caller),
//   emptied by the caller only (acquire()).
// An item the caller acquires is thus free to fill again (a pool that
// starts with the caller: the caller produces, the worker consumes) or the
// worker's result (a pool that starts with the worker: every item is a
// request that comes back done). Items come back in the order handed over.
//
// Who blocks. The worker waits on to_worker without limit, and in the
// consumer. The caller waits in acquire(), finish() and fail() only (never
// in hand_over(): every item has a slot), each time for at most
// poll_interval before it runs the interruption check it supplied; a check
// that throws stops the pipeline (see below). Nothing interrupts the
// consumer: one that blocks holds up the join, and so every exception and
// the destructor. Only the thread that started the pipeline may call it.
//
// Failures. The first failure wins: the consumer's first exception is kept
// and the worker stops at once, so nothing more is consumed; the caller's
// next hand_over(), finish() or fail(), or acquire() that has to wait, joins
// the worker and rethrows it. A failure on the caller's side
// (the check's exception, or the one passed to fail()) comes after all that
// was handed over, so a failure of the worker is rethrown in its place.
// Every exception leaves only after the worker is joined, and once a
// failure ended the pipeline, every later call rethrows that failure.
// Nothing here throws an exception of its own (allocation aside); calling
// acquire() or hand_over() after finish(), or after start() failed, is a
// fault of the caller and terminates the program.
//
// After a stop, what was handed over and not yet consumed is:
// - after the worker's failure: never consumed;
// - after fail() without an interruption: consumed first (it is work done
//   before the failure);
// - after an interruption (the check threw), by interrupted_work: dropped,
//   the worker finishing only the item in hand; or completed, everything
//   handed over being consumed to the end, with no further check, however
//   long that takes (a download keeps every block that arrived);
// - after the destructor: never consumed.
// An item never consumed is destroyed with the pipeline.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/worker_thread.h"

namespace core {

/// Where the items of a pool begin.
enum class pool_start {
  caller,  ///< free for the caller to fill
  worker,  ///< requests for the worker, handed over by start()
};

/// What an interruption does to the work handed over and not yet consumed.
enum class interrupted_work {
  dropped,    ///< never consumed
  completed,  ///< consumed to the end before the interruption is rethrown
};

struct worker_pipeline_options_t {
  pool_start start = pool_start::caller;
  interrupted_work interrupted = interrupted_work::dropped;
};

template <class Item>
class worker_pipeline {
 public:
  /// Runs on the worker thread, with every signal blocked, for each item
  /// handed over; may throw.
  using consumer = std::function<void(Item&)>;
  /// Runs on the calling thread while it waits; throws to report that the
  /// caller was interrupted.
  using interruption_check = std::function<void()>;

  /// How long the caller waits at most between two checks.
  static constexpr std::chrono::milliseconds poll_interval{20};

  /// A pipeline over `pool` (at least one item); no thread runs before
  /// start().
  worker_pipeline(std::vector<Item> pool, consumer consume, interruption_check check,
                  worker_pipeline_options_t options = {})
      : consume_(std::move(consume)),
        check_(std::move(check)),
        options_(options),
        to_worker_(pool.size(), wake_batch(pool.size())),
        from_worker_(pool.size(), wake_batch(pool.size())) {
    bounded_queue<Item>& first = options.start == pool_start::caller ? from_worker_ : to_worker_;
    // Never waits: the queue has a slot for every item.
    for (Item& item : pool) (void)first.push(item);
  }
  /// Stops the worker (what is queued is dropped) and joins it.
  ~worker_pipeline() {
    stop_queues();
    thread_.join();
  }
  worker_pipeline(const worker_pipeline&) = delete;
  worker_pipeline& operator=(const worker_pipeline&) = delete;

  /// Starts the worker; an error when the thread cannot start (the
  /// pipeline is then ended).
  [[nodiscard]] std::error_code start() {
    const std::error_code ec = thread_.start([this] { run(); });
    if (ec) ended_ = true;
    return ec;
  }

  /// The item held, or else the next one back from the worker (see above).
  /// Throws the first failure.
  Item& acquire() {
    if (!holding_) {
      wait([&] { return from_worker_.pop(held_, poll_interval); });
      holding_ = true;
    }
    return held_;
  }

  /// Whether an item was acquired and not yet handed over.
  [[nodiscard]] bool holding() const { return holding_; }

  /// Queues the item held for the worker. Throws the first failure.
  void hand_over() {
    wait([&] { return to_worker_.push(held_, poll_interval); });
    holding_ = false;
  }

  /// No more work: waits until the worker has consumed everything handed
  /// over (an item still held is not) and joins it. Throws the first
  /// failure. With interrupted work dropped it runs the check while it
  /// waits and once after the join, so that no interruption goes unseen;
  /// with completed work it runs none. Once the pipeline ended it only
  /// rethrows the failure that ended it, if any.
  void finish() {
    if (!ended_) {
      to_worker_.close();
      await_worker();
      end();
      // An interruption found here becomes the caller's failure, which
      // rethrow_failure() throws: the answer itself is not needed.
      if (options_.interrupted == interrupted_work::dropped) (void)interrupted();
    }
    rethrow_failure();
  }

  /// Ends the pipeline after the caller's own `failure` and throws the
  /// first failure: the worker's if it had one, else `failure`. An item the
  /// caller holds is dropped; unless an interruption came too, what was
  /// handed over is consumed first.
  [[noreturn]] void fail(std::exception_ptr failure) {
    if (!caller_failure_) caller_failure_ = std::move(failure);
    if (!ended_) {
      holding_ = false;
      if (interrupted()) stop_after_interruption();
      to_worker_.close();
      await_worker();
      end();
    }
    rethrow_failure();
    misuse();
  }

 private:
  // A side that waits is woken for a quarter of the pool at once: on one
  // core the threads then take turns every few items, not at each one.
  static std::size_t wake_batch(std::size_t pool) { return pool >= 8 ? pool / 4 : 1; }

  void run() {
    Item item{};
    while (to_worker_.pop(item) == queue_result::ok) {
      try {
        consume_(item);
      } catch (...) {
        worker_failure_ = std::current_exception();
        stop_queues();
        return;
      }
      // Never waits: the queue has a slot for every item. Closed once the
      // caller stopped: the item is not needed any more.
      (void)from_worker_.push(item);
    }
  }

  /// Repeats `attempt` until it succeeds. A closed queue means that the
  /// worker failed; a check that throws, an interruption.
  template <class Attempt>
  void wait(Attempt attempt) {
    if (ended_) {
      rethrow_failure();
      misuse();
    }
    for (;;) {
      switch (attempt()) {
        case queue_result::ok: return;
        case queue_result::closed:
          stop_queues();
          end();
          rethrow_failure();
          misuse();
        case queue_result::timed_out:
          if (interrupted()) stop_after_interruption();
          break;
      }
    }
  }

  /// Runs the check; its exception, if it threw, becomes the caller's
  /// failure unless there is one already.
  bool interrupted() {
    if (!check_) return false;
    try {
      check_();
    } catch (...) {
      if (!caller_failure_) caller_failure_ = std::current_exception();
      return true;
    }
    return false;
  }

  [[noreturn]] void stop_after_interruption() {
    if (options_.interrupted == interrupted_work::completed) {
      // Never waits (a slot for every item); closed if the worker failed.
      if (holding_) (void)to_worker_.push(held_);
      holding_ = false;
      to_worker_.close();
    } else {
      stop_queues();
    }
    end();
    rethrow_failure();
    misuse();
  }

  /// Waits for the worker to end, for its work or its failure; an
  /// interruption meanwhile drops the rest of the work, when dropped work
  /// is asked for.
  void await_worker() {
    if (options_.interrupted == interrupted_work::completed) return;
    while (!thread_.wait_for_end(poll_interval)) {
      if (interrupted()) {
        stop_queues();
        return;
      }
    }
  }

  void end() {
    thread_.join();
    ended_ = true;
    holding_ = false;
  }

  void stop_queues() {
    to_worker_.stop();
    from_worker_.stop();
  }

  /// The first failure, if any; only once the worker is joined.
  void rethrow_failure() const {
    if (worker_failure_) std::rethrow_exception(worker_failure_);
    if (caller_failure_) std::rethrow_exception(caller_failure_);
  }

  /// A call after the pipeline finished cleanly cannot be served.
  [[noreturn]] static void misuse() { std::terminate(); }

  consumer consume_;
  interruption_check check_;
  worker_pipeline_options_t options_;
  bounded_queue<Item> to_worker_;
  bounded_queue<Item> from_worker_;
  Item held_{};
  bool holding_ = false;
  bool ended_ = false;
  std::exception_ptr worker_failure_;  ///< written by the worker, read once it is joined
  std::exception_ptr caller_failure_;
  worker_thread thread_;
};

}  // namespace core
