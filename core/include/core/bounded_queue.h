// A first-in first-out queue of at most `capacity` items between threads.
// A producer waits while it is full and a consumer while it is empty; a
// thread that must stay responsive (the main thread polls for interrupting
// signals) waits for at most a time it gives, and tries again.
//
// A wake batch above 1 has a side that found the queue empty (or full)
// woken only once that many items (or free slots) are there, or the queue
// ended: on one core, the two threads then take turns every few items
// instead of at every item.
//
// close() ends the stream: nothing more is pushed, and pop() hands out what
// is queued, then reports closed. stop() ends it at once for both sides:
// push() and pop() report closed from then on, and what was queued stays
// unread until the queue goes.
//
// The slots are allocated once, by the constructor; nothing else allocates
// (unless moving a T does). Nothing throws apart from that allocation.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

/// What push() and pop() did.
enum class queue_result {
  ok,         ///< the item went in (push) or came out (pop)
  timed_out,  ///< nothing happened within the time given
  closed,     ///< the queue was stopped, or closed (push) / closed and empty (pop)
};

template <class T>
class bounded_queue {
 public:
  /// A queue of `capacity` slots (at least one); `wake_batch` is capped at
  /// the capacity.
  explicit bounded_queue(std::size_t capacity, std::size_t wake_batch = 1)
      : slots_(capacity == 0 ? 1 : capacity),
        wake_batch_(wake_batch == 0 ? 1 : std::min(wake_batch, slots_.size())) {}
  bounded_queue(const bounded_queue&) = delete;
  bounded_queue& operator=(const bounded_queue&) = delete;

  /// Moves `item` in, waiting at most `wait` for a free slot. `item` is
  /// left untouched unless the result is ok.
  [[nodiscard]] queue_result push(T& item, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (must_wait_to_push() && !not_full_.wait_for(lock, wait, [&] { return woken_to_push(); })) {
      return queue_result::timed_out;
    }
    return push_locked(item, lock);
  }

  /// Moves `item` in, waiting as long as it takes: ok or closed.
  [[nodiscard]] queue_result push(T& item) {
    std::unique_lock lock(mutex_);
    if (must_wait_to_push()) not_full_.wait(lock, [&] { return woken_to_push(); });
    return push_locked(item, lock);
  }

  /// Moves the oldest item into `item`, waiting at most `wait` for one.
  [[nodiscard]] queue_result pop(T& item, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (must_wait_to_pop() && !not_empty_.wait_for(lock, wait, [&] { return woken_to_pop(); })) {
      return queue_result::timed_out;
    }
    return pop_locked(item, lock);
  }

  /// Moves the oldest item into `item`, waiting as long as it takes: ok or
  /// closed.
  [[nodiscard]] queue_result pop(T& item) {
    std::unique_lock lock(mutex_);
    if (must_wait_to_pop()) not_empty_.wait(lock, [&] { return woken_to_pop(); });
    return pop_locked(item, lock);
  }

  /// No more items: pop() drains the queue, then reports closed.
  void close() { end(false); }

  /// Ends the queue for both sides at once; queued items are not handed out.
  void stop() { end(true); }

 private:
  // Only a side that cannot go on waits, and then for a whole batch: the
  // other side notifies at the transition to a full batch (see below).
  bool must_wait_to_push() const { return !ended_ && count_ == slots_.size(); }
  bool woken_to_push() const { return ended_ || slots_.size() - count_ >= wake_batch_; }
  bool must_wait_to_pop() const { return !ended_ && count_ == 0; }
  bool woken_to_pop() const { return ended_ || count_ >= wake_batch_; }

  queue_result push_locked(T& item, std::unique_lock<std::mutex>& lock) {
    if (ended_) return queue_result::closed;
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    const bool batch_ready = count_ == wake_batch_;
    lock.unlock();
    if (batch_ready) not_empty_.notify_one();
    return queue_result::ok;
  }

  queue_result pop_locked(T& item, std::unique_lock<std::mutex>& lock) {
    if (stopped_ || count_ == 0) return queue_result::closed;
    item = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    const bool batch_ready = slots_.size() - count_ == wake_batch_;
    lock.unlock();
    if (batch_ready) not_full_.notify_one();
    return queue_result::ok;
  }

  void end(bool stop) {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
      if (stop) stopped_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<T> slots_;
  std::size_t wake_batch_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace core
