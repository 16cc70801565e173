// Writing a file at given offsets, straight to the storage where its file
// system allows it.
//
// A write whose buffer address, file offset and length are multiples of the
// file's direct-I/O alignment goes past the page cache (O_DIRECT, switched
// on and off on the open descriptor), so that a large file is not copied
// into the cache on its way to the disk. What is not aligned (a head that
// ends where an earlier write stopped, a tail) goes through the page cache,
// and so does everything once the file system refused direct writes
// (EINVAL when they are switched on, or at a direct write: those bytes are
// then written through the cache). The file's bytes are the same either
// way; only a sync makes them durable, as a direct write flushes neither
// the device's cache nor the file's size.
//
// The descriptor is not owned and must stay open while the writer exists;
// its position is neither used nor moved. While direct writes are on,
// everything read or written through the descriptor must be aligned too:
// call buffered() before anyone else uses it (the destructor does as well).
// Nothing here throws; errors follow core/error_code.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace core::fs {

/// The alignment of buffer, offset and length that direct writes to `fd`'s
/// file need: what the file system reports, but at least 4096 (also where
/// it reports nothing).
[[nodiscard]] std::size_t direct_io_alignment(int fd);

/// Where a direct_writer's aligned writes go.
enum class write_path {
  page_cache,            ///< every write through the page cache
  direct_where_allowed,  ///< aligned writes past it, unless refused
};

class direct_writer {
 public:
  /// Writes into `fd` (open for writing, without O_DIRECT). `alignment` 0
  /// takes direct_io_alignment(fd); any other value (a power of two) is
  /// used as it is.
  direct_writer(int fd, write_path path, std::size_t alignment = 0);
  /// Switches direct writes off again; a failure is of no consequence to
  /// the bytes written.
  ~direct_writer();
  direct_writer(const direct_writer&) = delete;
  direct_writer& operator=(const direct_writer&) = delete;

  /// Writes all `size` bytes of `data` at `offset`.
  [[nodiscard]] std::error_code write_at(std::uint64_t offset, const char* data, std::size_t size);

  /// Switches direct writes off, so that the descriptor can be used as
  /// usual; the next aligned write switches them on again.
  [[nodiscard]] std::error_code buffered();

  /// Whether aligned writes go past the page cache: asked for, and not
  /// refused so far.
  [[nodiscard]] bool direct() const {
    return path_ == write_path::direct_where_allowed && !refused_;
  }
  /// The alignment that direct writes need.
  [[nodiscard]] std::size_t alignment() const { return alignment_; }
  /// Bytes written past the page cache so far.
  [[nodiscard]] std::uint64_t direct_bytes() const { return direct_bytes_; }

 private:
  /// How many of the next bytes can be written directly; 0 when none.
  [[nodiscard]] std::size_t direct_length(std::uint64_t offset, const char* data,
                                          std::size_t size) const;
  /// How many of the next bytes go through the page cache, so that the
  /// rest starts aligned where it can.
  [[nodiscard]] std::size_t cached_length(std::uint64_t offset, const char* data,
                                          std::size_t size) const;
  /// Switches O_DIRECT on or off; a refusal to switch it on marks direct
  /// writes refused and is no error.
  [[nodiscard]] std::error_code switch_direct(bool on);

  int fd_;
  write_path path_;
  std::size_t alignment_;
  bool refused_ = false;
  bool on_ = false;  ///< O_DIRECT is set on the descriptor
  std::uint64_t direct_bytes_ = 0;
};

}  // namespace core::fs
