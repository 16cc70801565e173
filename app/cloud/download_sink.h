// Where a downloaded package goes: the file on disk and its SHA-256 digest,
// fed in the same pass. Blocks are gathered into a buffer of a few hundred
// KiB before they are written, so that a transfer delivering small blocks
// costs few write calls; the package is never held whole.
//
// The constructor throws the file sink's std::system_error; after that
// nothing throws (allocation aside): a failed write makes append and flush
// return false, and nothing more is written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/crypto/digest.h"
#include "core/iostreams/file.h"
#include "core/twine.h"

namespace cli::cloud {

class download_sink {
 public:
  /// Bytes gathered before a write.
  static constexpr std::size_t default_gather_size = 512 * 1024;

  /// Creates `path` (0644 & ~umask) or empties it.
  explicit download_sink(const core::twine& path,
                         std::size_t gather_size = default_gather_size);
  /// Writes into an open file.
  explicit download_sink(core::iostreams::file_sink_t file,
                         std::size_t gather_size = default_gather_size);

  /// Takes one block: digests it and gathers or writes it. False once a
  /// write failed.
  bool append(const char* data, std::size_t size);

  /// Writes what is gathered and closes the file. False when a write, now
  /// or earlier, or the close failed.
  bool finish();

  /// Lowercase hexadecimal SHA-256 of everything appended.
  std::string hex_digest();

 private:
  bool write_all(const char* data, std::size_t size);
  bool flush();

  core::iostreams::file_sink_t file_;
  core::crypto::openssl::digest digest_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace cli::cloud
