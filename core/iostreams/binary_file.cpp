#include "core/iostreams/detail/binary_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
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

/// The mapped window: 1 MiB rounded up to whole pages.
std::size_t window_limit() {
  static const std::size_t limit = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    constexpr std::size_t megabyte = 1048576;
    return (megabyte + page_size - 1) / page_size * page_size;
  }();
  return limit;
}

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
  do {
    descriptor_ = ::open(name.c_str(), flags, static_cast<mode_t>(permissions));
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) throw std::system_error(errno, std::system_category(), name);

  if ((mode & om_write) != 0) {
    ::lseek(descriptor_, 0, SEEK_END);
    return;
  }
  if (const int status_flags = ::fcntl(descriptor_, F_GETFL); status_flags != -1) {
    ::fcntl(descriptor_, F_SETFL, status_flags & ~O_NONBLOCK);
  }
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return;
  size_known_ = true;
  size_ = static_cast<std::uint64_t>(status.st_size);
  if (size_ == 0) return;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size_, window_limit()));
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor_, 0);
  if (address == MAP_FAILED) return;
  window_ = static_cast<const char*>(address);
  window_length_ = length;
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
  if (window_length_ > 0) return read_mapped(buffer, static_cast<std::uint64_t>(count), ec);
  return read_plain(buffer, static_cast<std::size_t>(count), ec);
}

std::streamsize binary_file_t::read_plain(char* buffer, std::size_t count, std::error_code& ec) {
  ssize_t result;
  do {
    result = ::read(descriptor_, buffer, count);
  } while (result < 0 && errno == EINTR);
  if (result < 0) ec = core::last_errno_code();
  return result;
}

std::streamsize binary_file_t::read_mapped(char* buffer, std::uint64_t count,
                                           std::error_code& ec) {
  if (position_ < 0 || static_cast<std::uint64_t>(position_) > size_) {
    ec = std::make_error_code(std::errc::invalid_seek);
    return -1;
  }
  const auto start = static_cast<std::uint64_t>(position_);
  count = std::min(count, size_ - start);
  std::uint64_t delivered = 0;
  if (start < window_length_) {
    delivered = std::min<std::uint64_t>(count, window_length_ - start);
    std::memcpy(buffer, window_ + start, delivered);
  }
  int retries_left = empty_pread_retries;
  while (delivered < count) {
    const ssize_t result = ::pread(descriptor_, buffer + delivered, count - delivered,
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
    result = ::write(descriptor_, buffer, static_cast<std::size_t>(count));
  } while (result < 0 && errno == EINTR);
  if (result < 0) ec = core::last_errno_code();
  return result;
}

std::int64_t binary_file_t::seek(std::int64_t offset, std::ios_base::seekdir way,
                                 std::error_code& ec) {
  return window_length_ > 0 ? seek_mapped(offset, way, ec) : seek_plain(offset, way, ec);
}

std::int64_t binary_file_t::seek_mapped(std::int64_t offset, std::ios_base::seekdir way,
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
  const off_t result = ::lseek(descriptor_, static_cast<off_t>(offset), whence);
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
  if (::fstat(descriptor_, &status) != 0) return false;
  size_ = static_cast<std::uint64_t>(status.st_size);
  size_known_ = true;
  return true;
}

std::uint64_t binary_file_t::size() {
  if (!size_known_ && !refresh_size()) return 0;
  return size_;
}

bool binary_file_t::close(std::error_code& ec) {
  if (descriptor_ < 0) return true;
  bool ok = true;
  // Linux releases the descriptor even when close fails; closing it again
  // could close a descriptor that another open has reused meanwhile.
  if (::close(descriptor_) != 0) {
    ec = core::last_errno_code();
    ok = false;
  }
  descriptor_ = -1;
  if (window_ != nullptr) {
    if (::munmap(const_cast<char*>(window_), window_length_) != 0) {
      ec = core::last_errno_code();
      ok = false;
    }
    window_ = nullptr;
    window_length_ = 0;
  }
  size_known_ = false;
  return ok;
}

}  // namespace core::iostreams::detail
