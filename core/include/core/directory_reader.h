// Reads the entries of an open directory into a caller's buffer with
// getdents64, without allocating: the listing under the file layer's
// lister, its remover and its emptiness check. "." and ".." are skipped;
// entries come in the order the file system gives them. A read error ends
// the listing and stays in error(); a path-only descriptor cannot be read
// (EBADF).
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

#include "core/fs.h"

namespace core::fs {

class directory_reader {
 public:
  /// One entry, valid until the next call of next().
  struct entry_t {
    /// The entry's name; name.data() is NUL-terminated, for a system call.
    std::string_view name;
    /// From the directory read: type_unknown when the file system does not
    /// tell.
    file_type type = file_type::type_unknown;
  };

  /// Reads `directory` from its start, through `buffer` of `size` bytes
  /// (room for one read: dozens of entries at least).
  directory_reader(int directory, char* buffer, std::size_t size);

  /// The next entry, or null at the end or on a read error (then kept in
  /// error()).
  [[nodiscard]] const entry_t* next();
  [[nodiscard]] std::error_code error() const { return error_; }

 private:
  int directory_;
  char* buffer_;
  std::size_t size_;
  std::size_t filled_ = 0;
  std::size_t position_ = 0;
  entry_t entry_;
  std::error_code error_;
};

}  // namespace core::fs
