#include "core/worker_thread.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include "core/error_code.h"

namespace core {
namespace {

std::atomic<void (*)()> start_fault = nullptr;

/// Gives the calling thread back the signal mask it had, however the scope
/// is left.
class mask_restorer {
 public:
  explicit mask_restorer(const sigset_t& previous) : previous_(previous) {}
  // Setting back a mask that pthread_sigmask read cannot fail.
  ~mask_restorer() { (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  mask_restorer(const mask_restorer&) = delete;
  mask_restorer& operator=(const mask_restorer&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

namespace detail {

void set_thread_start_fault(void (*fault)()) { start_fault = fault; }

}  // namespace detail

worker_thread::~worker_thread() { join(); }

std::error_code worker_thread::start(std::function<void()> task) {
  if (thread_.joinable()) return errno_code(EBUSY);
  // A new thread inherits the mask of its creator: block everything for
  // the moment of the creation only.
  sigset_t all;
  sigset_t previous;
  // Fails only for a null set.
  (void)sigfillset(&all);
  if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &previous); error != 0) {
    return errno_code(error);
  }
  const mask_restorer restore(previous);
  {
    const std::lock_guard lock(mutex_);
    ended_ = false;
  }
  try {
    if (void (*const fault)() = start_fault.load()) fault();
    thread_ = std::thread([this, task = std::move(task)] {
      task();
      mark_ended();
    });
  } catch (const std::system_error& e) {
    ended_ = true;
    return e.code();
  } catch (const std::bad_alloc&) {
    ended_ = true;
    return errno_code(ENOMEM);
  }
  return {};
}

void worker_thread::mark_ended() {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_signal_.notify_all();
}

bool worker_thread::wait_for_end(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mutex_);
  return ended_signal_.wait_for(lock, timeout, [this] { return ended_; });
}

void worker_thread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace core
