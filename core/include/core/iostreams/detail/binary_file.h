// One open file under the file devices: a descriptor and a cached size.
// A file opened for reading is read with pread at the file's own position,
// never through a mapping, so a file that shrinks while it is read ends
// early instead of killing the process; when its size cannot be learnt,
// and in write mode, reads and seeks are plain read(2) and lseek(2).
//
// Opening throws std::system_error (errno in the system category, the path
// as message), as the stream devices always have; core's other errors are
// in the generic category, and the two compare equal through std::errc.
// Afterwards nothing throws: read, write and seek return -1 and set the
// error code.
#pragma once

#include <cstdint>
#include <ios>
#include <system_error>

#include "core/twine.h"
#include "core/unique_fd.h"

namespace core::iostreams::detail {

class binary_file_t {
 public:
  /// Opens `path` with the open_mode bits `mode`; a created file gets
  /// `permissions` & ~umask. The descriptor is inherited by child processes.
  binary_file_t(const twine& path, int mode, unsigned permissions = 0644);
  /// Takes an open descriptor, used with the open_mode bits `mode`.
  binary_file_t(unique_fd descriptor, int mode);
  ~binary_file_t();
  binary_file_t(const binary_file_t&) = delete;
  binary_file_t& operator=(const binary_file_t&) = delete;

  /// Bytes delivered, 0 at end of file, -1 on failure.
  [[nodiscard]] std::streamsize read(char* buffer, std::streamsize count, std::error_code& ec);
  /// The result of one write(2), possibly short; -1 on failure.
  [[nodiscard]] std::streamsize write(const char* buffer, std::streamsize count,
                                      std::error_code& ec);
  /// The new position; -1 with ESPIPE (positioned reads) or ENXIO (plain)
  /// for a target outside the file.
  [[nodiscard]] std::int64_t seek(std::int64_t offset, std::ios_base::seekdir way,
                                  std::error_code& ec);
  /// The file size (cached; 0 when it cannot be learnt).
  [[nodiscard]] std::uint64_t size();
  /// Closes the descriptor; false with `ec` set when that failed. Closing a
  /// closed file succeeds.
  [[nodiscard]] bool close(std::error_code& ec);

  [[nodiscard]] int descriptor() const { return descriptor_.get(); }

 private:
  void start_positioned_reads();
  std::streamsize read_positioned(char* buffer, std::uint64_t count, std::error_code& ec);
  std::streamsize read_plain(char* buffer, std::size_t count, std::error_code& ec);
  std::int64_t seek_plain(std::int64_t offset, std::ios_base::seekdir way, std::error_code& ec);
  std::int64_t seek_positioned(std::int64_t offset, std::ios_base::seekdir way,
                               std::error_code& ec);
  /// Re-reads the size from the descriptor after it changed under us.
  bool refresh_size();

  unique_fd descriptor_;
  bool positioned_ = false;
  bool size_known_ = false;
  std::uint64_t size_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace core::iostreams::detail
