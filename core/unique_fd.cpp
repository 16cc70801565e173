#include "core/unique_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_code.h"

namespace core {

std::error_code unique_fd::close() noexcept {
  if (fd_ < 0) return {};
  return close_descriptor(release());
}

unique_fd duplicate_descriptor(int fd) noexcept {
  return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::error_code close_descriptor(int fd) noexcept {
  sigset_t all, old;
  if (::sigfillset(&all) != 0) return last_errno_code();
  // A signal handler must not interrupt close: whether the descriptor is
  // still open after EINTR is unspecified.
  if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &old); error != 0) {
    return errno_code(error);
  }
  const int close_error = ::close(fd) != 0 ? errno : 0;
  const int restore_error = ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (close_error != 0) return errno_code(close_error);
  if (restore_error != 0) return errno_code(restore_error);
  return {};
}

}  // namespace core
