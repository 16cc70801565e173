#include "core/worker_thread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <utility>

#include "core/error_code.h"

namespace core {

worker_thread::~worker_thread() { join(); }

std::error_code worker_thread::start(std::function<void()> task) {
  if (thread_.joinable()) return errno_code(EBUSY);
  // A new thread inherits the mask of its creator: block everything for
  // the moment of the creation only.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &previous); error != 0) {
    return errno_code(error);
  }
  std::error_code result;
  try {
    thread_ = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    result = e.code();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

void worker_thread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace core
