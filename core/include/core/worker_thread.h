// A second thread for one task, started with every signal blocked so that
// interrupting signals reach only the main thread (which polls for them and
// stops the worker), and joined before its owner goes.
//
// start() reports a failure to create the thread as an error code (the
// errno of the failed call); nothing here throws apart from allocation. The
// task must not throw: whatever it can fail with, it hands over itself.
#pragma once

#include <functional>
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
  std::error_code start(std::function<void()> task);

  /// Waits for the task to end; does nothing when no thread runs.
  void join();

  /// Whether a thread was started and not yet joined.
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace core
