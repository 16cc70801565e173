#include "core/iostreams/detail/binary_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/error_code.h"
#include "core/iostreams/file.h"

namespace core::iostreams::detail {
namespace {

/// A pread that keeps returning 0 inside the known size is given this many
/// more chances before the read fails.
constexpr int empty_pread_retries = 3;

}  // namespace

binary_file_t::binary_file_t(const twine& path, int mode, unsigned permissions) {
  const std::string name = path.str();
  // A read open does not wait: a FIFO without a writer would otherwise hold
  // the program inside open(), where the restarted call lets no interrupting
  // signal end it. The reads that follow block as usual.
  int flags = (mode & om_write) != 0 ? O_WRONLY | O_CREAT : O_RDONLY | O_NONBLOCK;
  if ((mode & om_truncate) != 0) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(name.c_str(), flags, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::system_category(), name);
  descriptor_.reset(fd);

  if ((mode & om_write) != 0) {
    ::lseek(descriptor_.get(), 0, SEEK_END);
    return;
  }
  if (const int status_flags = ::fcntl(descriptor_.get(), F_GETFL); status_flags != -1) {
    ::fcntl(descriptor_.get(), F_SETFL, status_flags & ~O_NONBLOCK);
  }
  start_positioned_reads();
}

binary_file_t::binary_file_t(unique_fd descriptor, int mode) : descriptor_(std::move(descriptor)) {
  if ((mode & om_write) == 0) start_positioned_reads();
}

void binary_file_t::start_positioned_reads() {
  // Reads go through pread at our own position rather than through a
  // mapping: a file that shrinks under a mapping kills the reader with
  // SIGBUS, while pread simply reports the new end.
  positioned_ = refresh_size();
}

binary_file_t::~binary_file_t() {
  std::error_code ignored;
  close(ignored);
}

std::streamsize binary_file_t::read(char* buffer, std::streamsize count, std::error_code& ec) {
  if (count < 0) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  if (count == 0) return 0;
  if (positioned_) return read_positioned(buffer, static_cast<std::uint64_t>(count), ec);
  return read_plain(buffer, static_cast<std::size_t>(count), ec);
}

std::streamsize binary_file_t::read_plain(char* buffer, std::size_t count, std::error_code& ec) {
  ssize_t result;
  do {
    result = ::read(descriptor_.get(), buffer, count);
  } while (result < 0 && errno == EINTR);
  if (result < 0) ec = core::last_errno_code();
  return result;
}

std::streamsize binary_file_t::read_positioned(char* buffer, std::uint64_t count,
                                               std::error_code& ec) {
  if (position_ < 0 || static_cast<std::uint64_t>(position_) > size_) {
    ec = std::make_error_code(std::errc::invalid_seek);
    return -1;
  }
  const auto start = static_cast<std::uint64_t>(position_);
  count = std::min(count, size_ - start);
  std::uint64_t delivered = 0;
  int retries_left = empty_pread_retries;
  while (delivered < count) {
    const ssize_t result = ::pread(descriptor_.get(), buffer + delivered, count - delivered,
                                   static_cast<off_t>(start + delivered));
    if (result < 0) {
      if (errno == EINTR) continue;
      ec = core::last_errno_code();
      return -1;
    }
    if (result > 0) {
      delivered += static_cast<std::uint64_t>(result);
      continue;
    }
    // The file shrank while open: what is gone is the end of the file now.
    if (refresh_size() && size_ <= start + delivered) break;
    if (retries_left-- == 0) {
      ec = std::make_error_code(std::errc::io_error);
      return -1;
    }
    ::sched_yield();
  }
  position_ += static_cast<std::int64_t>(delivered);
  return static_cast<std::streamsize>(delivered);
}

std::streamsize binary_file_t::write(const char* buffer, std::streamsize count,
                                     std::error_code& ec) {
  size_known_ = false;
  ssize_t result;
  do {
    result = ::write(descriptor_.get(), buffer, static_cast<std::size_t>(count));
  } while (result < 0 && errno == EINTR);
  if (result < 0) ec = core::last_errno_code();
  return result;
}

std::int64_t binary_file_t::seek(std::int64_t offset, std::ios_base::seekdir way,
                                 std::error_code& ec) {
  return positioned_ ? seek_positioned(offset, way, ec) : seek_plain(offset, way, ec);
}

std::int64_t binary_file_t::seek_positioned(std::int64_t offset, std::ios_base::seekdir way,
                                            std::error_code& ec) {
  std::int64_t target = position_;
  if (way == std::ios_base::beg) {
    target = offset;
  } else if (way == std::ios_base::cur) {
    target = position_ + offset;
  } else if (way == std::ios_base::end) {
    target = static_cast<std::int64_t>(size_) + offset;
  }
  if (target < 0 || static_cast<std::uint64_t>(target) > size_) {
    ec = std::make_error_code(std::errc::invalid_seek);
    return -1;
  }
  position_ = target;
  return target;
}

std::int64_t binary_file_t::seek_plain(std::int64_t offset, std::ios_base::seekdir way,
                                       std::error_code& ec) {
  int whence = SEEK_SET;
  if (way == std::ios_base::cur) whence = SEEK_CUR;
  if (way == std::ios_base::end) whence = SEEK_END;
  const off_t result = ::lseek(descriptor_.get(), static_cast<off_t>(offset), whence);
  if (result < 0) {
    ec = core::last_errno_code();
    return -1;
  }
  if (static_cast<std::uint64_t>(result) > size()) {
    ec = std::make_error_code(std::errc::no_such_device_or_address);
    return -1;
  }
  return result;
}

bool binary_file_t::refresh_size() {
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) return false;
  size_ = static_cast<std::uint64_t>(status.st_size);
  size_known_ = true;
  return true;
}

std::uint64_t binary_file_t::size() {
  if (!size_known_ && !refresh_size()) return 0;
  return size_;
}

bool binary_file_t::close(std::error_code& ec) {
  size_known_ = false;
  positioned_ = false;
  if (!descriptor_) return true;
  if (const std::error_code close_error = descriptor_.close()) {
    ec = close_error;
    return false;
  }
  return true;
}

}  // namespace core::iostreams::detail
