#include "core/unique_fd.h"

#include <fcntl.h>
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
  // Never repeated after EINTR: the descriptor is gone already, and its
  // number may belong to another open by now.
  if (::close(fd) != 0) return last_errno_code();
  return {};
}

}  // namespace core
