#include "core/iostreams/detail/binary_file.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/directory_handle.h"
#include "core/error_code.h"
#include "core/fs.h"
#include "core/iostreams/file.h"

namespace core::iostreams::detail {
namespace {

/// A pread that keeps returning 0 inside the known size is given this many
/// more chances before the read fails.
constexpr int empty_pread_retries = 3;

}  // namespace

binary_file_t::binary_file_t(const twine& path, int mode, unsigned permissions) {
  using fs::creation_disposition;
  using fs::open_option;
  const bool writing = (mode & om_write) != 0;
  creation_disposition disposition = creation_disposition::open_existing;
  if (writing) {
    disposition = (mode & om_truncate) != 0 ? creation_disposition::create_always
                                            : creation_disposition::open_always;
  }
  // Inherited by child processes, so that a stream device's file can be
  // handed to a child. A
  // read open does not wait: a FIFO without a writer would otherwise hold
  // the program inside open(), where the restarted call lets no
  // interrupting signal end it. The reads that follow block as usual.
  open_option options =
      open_option::follow_link | open_option::any_type | open_option::child_inherit;
  if (writing) options = options | open_option::may_wait;
  if (const std::error_code ec = fs::directory_handle::current().open_file(
          path, descriptor_, disposition, writing ? fs::fa_write : fs::fa_read, permissions,
          options)) {
    throw std::system_error(ec.value(), std::system_category(), path.str());
  }
  if (writing) {
    // A file that cannot seek (a pipe) is written where it stands.
    (void)::lseek(descriptor_.get(), 0, SEEK_END);
    return;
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
  // A destructor has nobody to report to; callers who care close first.
  (void)close(ignored);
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
  std::size_t result = 0;
  if (const std::error_code read_ec =
          fs::read_native_file(descriptor_.get(), buffer, count, result)) {
    ec = read_ec;
    return -1;
  }
  return static_cast<std::streamsize>(result);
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
    const ssize_t result = retry_after_signal(-1, [&] {
      return ::pread(descriptor_.get(), buffer + delivered, count - delivered,
                     static_cast<off_t>(start + delivered));
    });
    if (result < 0) {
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
    // Only a hint to let the writer go on; nothing fails with it.
    (void)::sched_yield();
  }
  position_ += static_cast<std::int64_t>(delivered);
  return static_cast<std::streamsize>(delivered);
}

std::streamsize binary_file_t::write(const char* buffer, std::streamsize count,
                                     std::error_code& ec) {
  size_known_ = false;
  const ssize_t result = retry_after_signal(
      -1, [&] { return ::write(descriptor_.get(), buffer, static_cast<std::size_t>(count)); });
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
  fs::file_status status;
  if (fs::status(descriptor_.get(), status)) return false;
  size_ = status.size;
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
