#include "core/direct_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/error_code.h"

namespace core::fs {

namespace {

/// What a file system that does not tell needs at most on Linux, and the
/// least we align to: a page, the block of most file systems (ext4 takes a
/// direct write of part of a block on a slower, serialised path).
constexpr std::size_t default_alignment = 4096;

bool is_power_of_two(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool is_aligned(std::uint64_t value, std::size_t alignment) { return value % alignment == 0; }

bool is_aligned(const char* data, std::size_t alignment) {
  return is_aligned(reinterpret_cast<std::uintptr_t>(data), alignment);
}

}  // namespace

std::size_t direct_io_alignment(int fd) {
#ifdef STATX_DIOALIGN
  // Kernels before 6.1, and file systems that do not know, report nothing.
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) == 0 &&
      (info.stx_mask & STATX_DIOALIGN) != 0) {
    const std::size_t memory = info.stx_dio_mem_align;
    const std::size_t offset = info.stx_dio_offset_align;
    const std::size_t needed = memory > offset ? memory : offset;
    if (is_power_of_two(needed)) return needed > default_alignment ? needed : default_alignment;
  }
#else
  (void)fd;
#endif
  return default_alignment;
}

direct_writer::direct_writer(int fd, write_path path, std::size_t alignment)
    : fd_(fd), path_(path), alignment_(alignment != 0 ? alignment : default_alignment) {
  if (alignment == 0 && path == write_path::direct_where_allowed) {
    alignment_ = direct_io_alignment(fd);
  }
  if (!is_power_of_two(alignment_)) refused_ = true;
}

direct_writer::~direct_writer() {
  // Only the descriptor's mode is at stake, and its owner closes it.
  (void)buffered();
}

std::size_t direct_writer::direct_length(std::uint64_t offset, const char* data,
                                         std::size_t size) const {
  if (!direct() || size < alignment_ || !is_aligned(offset, alignment_) ||
      !is_aligned(data, alignment_)) {
    return 0;
  }
  return size - size % alignment_;
}

std::size_t direct_writer::cached_length(std::uint64_t offset, const char* data,
                                         std::size_t size) const {
  if (!direct()) return size;
  // Up to the next aligned offset, when the buffer is aligned there too:
  // the rest can then go directly.
  const std::size_t head = (alignment_ - offset % alignment_) % alignment_;
  if (head > 0 && head < size && is_aligned(data + head, alignment_)) return head;
  return size;
}

std::error_code direct_writer::switch_direct(bool on) {
  if (on == on_) return {};
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return last_errno_code();
  const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  if (::fcntl(fd_, F_SETFL, wanted) != 0) {
    if (on && errno == EINVAL) {
      refused_ = true;
      return {};
    }
    return last_errno_code();
  }
  on_ = on;
  return {};
}

std::error_code direct_writer::buffered() { return switch_direct(false); }

std::error_code direct_writer::write_at(std::uint64_t offset, const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t length = direct_length(offset, data, size);
    const bool go_direct = length > 0;
    if (!go_direct) length = cached_length(offset, data, size);
    if (const std::error_code ec = switch_direct(go_direct)) return ec;
    // Refused when switched on: the same bytes go through the cache.
    if (go_direct && !on_) continue;
    const ssize_t written = retry_after_signal(
        -1, [&] { return ::pwrite(fd_, data, length, static_cast<off_t>(offset)); });
    if (written < 0) {
      // Refused at the write itself (a file system that takes the flag
      // but not the request): written through the cache instead.
      if (go_direct && errno == EINVAL) {
        refused_ = true;
        continue;
      }
      return last_errno_code();
    }
    // pwrite(2) reports no progress only for a count of 0; never spin on it.
    if (written == 0) return errno_code(EIO);
    const auto count = static_cast<std::size_t>(written);
    if (go_direct) direct_bytes_ += count;
    offset += count;
    data += count;
    size -= count;
  }
  return {};
}

}  // namespace core::fs
