// Boost.Iostreams devices over one shared file: file_source_t reads (with
// pread at its own position), file_sink_t writes.
//
// Constructors throw std::system_error (the failure's code, the path as
// message) when the file cannot be opened. After that, read, write and seek
// never throw: they return -1 and keep the failure in error().
#pragma once

#include <ios>
#include <memory>
#include <system_error>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

#include "core/twine.h"
#include "core/unique_fd.h"

namespace core::iostreams {

/// Bits of the open mode.
enum open_mode : int {
  om_read = 1,      ///< open for reading
  om_write = 2,     ///< open for writing, creating the file (see file_sink_t)
  om_truncate = 4,  ///< empty the file on open
};

namespace detail {
class binary_file_t;
}

/// Reads a file; copies share the open file.
class file_source_t {
 public:
  using char_type = char;
  struct category : boost::iostreams::input_seekable,
                    boost::iostreams::device_tag,
                    boost::iostreams::closable_tag {};

  /// Opens `path` with om_read added to `mode`. Throws std::system_error.
  explicit file_source_t(const twine& path, int mode = om_read);
  /// Reads the open file `descriptor`.
  explicit file_source_t(unique_fd descriptor);

  /// Bytes read, or -1 at end of file and on failure (see error()).
  [[nodiscard]] std::streamsize read(char* buffer, std::streamsize count);
  /// The new position, or -1.
  [[nodiscard]] std::streampos seek(boost::iostreams::stream_offset offset,
                                    std::ios_base::seekdir way);
  void close();
  [[nodiscard]] const std::error_code& error() const { return error_; }

 private:
  std::shared_ptr<detail::binary_file_t> file_;
  std::error_code error_;
};

/// Writes a file; copies share the open file.
class file_sink_t {
 public:
  using char_type = char;
  struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

  /// Opens `path` with om_write added to `mode`; without om_truncate the
  /// position is the end of the file. A file that does not exist yet is
  /// created with `permissions` & ~umask. Throws std::system_error.
  explicit file_sink_t(const twine& path, int mode = om_write, unsigned permissions = 0644);
  /// Writes the open file `descriptor` at its current position.
  explicit file_sink_t(unique_fd descriptor);

  /// The count of one write(2) (possibly short), or -1 (see error()).
  [[nodiscard]] std::streamsize write(const char* buffer, std::streamsize count);
  /// Closes the file now; the error, if any, is kept in error().
  void close();
  [[nodiscard]] const std::error_code& error() const { return error_; }

 private:
  std::shared_ptr<detail::binary_file_t> file_;
  std::error_code error_;
};

}  // namespace core::iostreams
