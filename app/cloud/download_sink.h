// Where a downloaded package goes: an open file and its SHA-256 digest, fed
// in the same pass. Blocks are gathered into a buffer of a few hundred KiB
// before they are written, so that a transfer delivering small blocks costs
// few write calls; the package is never held whole.
//
// Nothing here throws (allocation aside): a failed write makes append and
// flush return false, and nothing more is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "core/crypto/digest.h"

namespace cli::cloud {

class download_sink {
 public:
  /// Bytes gathered before a write.
  static constexpr std::size_t default_gather_size = 512 * 1024;

  /// Writes into `fd` (open for reading and writing, not owned) at its
  /// current position.
  explicit download_sink(int fd, std::size_t gather_size = default_gather_size);

  /// Digests what the file already holds, from its start to its end, and
  /// leaves the position there, so that appended blocks continue it.
  /// `size` receives the byte count.
  std::error_code take_existing(std::uint64_t& size);

  /// Forgets everything: the file is emptied and the digest starts again.
  std::error_code restart();

  /// Takes one block: digests it and gathers or writes it. False once a
  /// write failed.
  bool append(const char* data, std::size_t size);

  /// Writes what is gathered, so that the file holds every byte taken (a
  /// transfer that was cut can then go on from its end). False when a
  /// write, now or earlier, failed.
  bool write_gathered();

  /// Writes what is gathered and completes the digest. False when a write,
  /// now or earlier, failed. Call once, after the last append.
  bool finish();

  /// Bytes the file holds: those taken from it and those appended since.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  /// Lowercase hexadecimal SHA-256 of everything taken and appended; empty
  /// before `finish`.
  [[nodiscard]] const std::string& hex_digest() const { return hex_digest_; }

  /// Starts writing what was written so far to the storage, without
  /// waiting; a failure is left for the final sync to report.
  void start_writeback();

 private:
  bool write_all(const char* data, std::size_t size);
  bool flush();

  int fd_;
  core::crypto::openssl::digest digest_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
  std::error_code error_;
  std::string hex_digest_;
};

}  // namespace cli::cloud
