// A second thread for one task, started with every signal blocked so that
// interrupting signals reach only the main thread (which polls for them and
// stops the worker), and joined before its owner goes.
//
// start() reports a failure to create the thread as an error code (the
// errno of the failed call, ENOMEM when memory ran out) and leaves the
// caller's signal mask as it was on every path; nothing here throws. The
// task must not throw: whatever it can fail with, it hands over itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace core {

class worker_thread {
 public:
  worker_thread() = default;
  /// Joins the thread if it still runs.
  ~worker_thread();
  worker_thread(const worker_thread&) = delete;
  worker_thread& operator=(const worker_thread&) = delete;

  /// Runs `task` on a new thread whose signal mask blocks every signal;
  /// the calling thread's mask is left as it was. Fails with EBUSY when a
  /// thread was already started and not joined.
  [[nodiscard]] std::error_code start(std::function<void()> task);

  /// Waits at most `timeout` for the task to return; true once it has (or
  /// when no thread runs). The thread still needs join().
  [[nodiscard]] bool wait_for_end(std::chrono::milliseconds timeout);

  /// Waits for the task to end; does nothing when no thread runs.
  void join();

  /// Whether a thread was started and not yet joined.
  [[nodiscard]] bool running() const { return thread_.joinable(); }

 private:
  void mark_ended();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  bool ended_ = true;
};

namespace detail {

/// Test seam: while set, `fault` is called where start() creates the
/// thread, and what it throws is taken as what the creation threw. The
/// program never sets it.
void set_thread_start_fault(void (*fault)());

}  // namespace detail

}  // namespace core
