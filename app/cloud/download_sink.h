// Where a downloaded package goes: an open file and its SHA-256 digest, fed
// in the same pass. Blocks are gathered into a buffer of a few hundred KiB
// before they are written, so that a transfer delivering small blocks costs
// few write calls; the package is never held whole. A file that must reach
// its storage anyway can be written past the page cache where the file
// system allows it (core/direct_writer.h): whole blocks from the caller's
// aligned buffers, each written at once.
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
#include "core/direct_writer.h"

namespace cli::cloud {

class download_sink {
 public:
  /// Bytes gathered before a write.
  static constexpr std::size_t default_gather_size = 512 * 1024;

  /// Writes into `fd` (open for reading and writing, not owned) from its
  /// start on, or from its end after take_existing; `path` says whether
  /// aligned blocks may go past the page cache.
  explicit download_sink(int fd, std::size_t gather_size = default_gather_size,
                         core::fs::write_path path = core::fs::write_path::page_cache);

  /// Digests what the file already holds, from its start to its end, so
  /// that appended blocks continue it.
  /// `size` receives the byte count.
  [[nodiscard]] std::error_code take_existing(std::uint64_t& size);

  /// Forgets everything: the file is emptied and the digest starts again.
  [[nodiscard]] std::error_code restart();

  /// Takes one block: digests it and gathers or writes it. False once a
  /// write failed.
  [[nodiscard]] bool append(const char* data, std::size_t size);

  /// Takes one whole block that stays in the caller's buffer: digests it
  /// and writes it at once after what is gathered, past the page cache
  /// where its address and its place in the file are aligned (see
  /// direct_alignment). False once a write failed.
  [[nodiscard]] bool append_block(const char* data, std::size_t size);

  /// Writes what is gathered, so that the file holds every byte taken (a
  /// transfer that was cut can then go on from its end). False when a
  /// write, now or earlier, failed.
  [[nodiscard]] bool write_gathered();

  /// Writes what is gathered and completes the digest. False when a write,
  /// now or earlier, failed. Call once, after the last append.
  [[nodiscard]] bool finish();

  /// Bytes the file holds: those taken from it and those appended since.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  /// The alignment of buffers and file offsets at which append_block
  /// writes past the page cache; 0 while it does not (not asked for, or
  /// refused by the file system).
  [[nodiscard]] std::size_t direct_alignment() const {
    return writer_.direct() ? writer_.alignment() : 0;
  }

  /// Bytes written past the page cache so far.
  [[nodiscard]] std::uint64_t direct_bytes() const { return writer_.direct_bytes(); }

  /// Lowercase hexadecimal SHA-256 of everything taken and appended; empty
  /// before `finish`.
  [[nodiscard]] const std::string& hex_digest() const { return hex_digest_; }

  /// Starts writing what was written so far to the storage, without
  /// waiting; a failure is left for the final sync to report.
  void start_writeback();

 private:
  [[nodiscard]] bool write_all(const char* data, std::size_t size);
  [[nodiscard]] bool flush();

  int fd_;
  core::fs::direct_writer writer_;
  core::crypto::openssl::digest digest_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;  ///< bytes the file holds
  std::error_code error_;
  std::string hex_digest_;
};

}  // namespace cli::cloud
