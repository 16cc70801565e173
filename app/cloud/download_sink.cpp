/*
 * Feeds package bytes to a running SHA-256 and to a file in one pass, gathering small blocks in a
 * buffer. A resumed download first reads the existing bytes through the same digest, which also
 * moves the next write offset past them. A write error is kept and makes later appends fail.
 */
#include "app/cloud/download_sink.h"

#include <cstring>

#include "core/fs.h"
#include "core/hex.h"

namespace cli::cloud {

download_sink::download_sink(int fd, std::size_t gather_size, core::fs::write_path path)
    : fd_(fd),
      writer_(fd, path),
      digest_(core::crypto::openssl::digest_kind::sha256),
      buffer_(std::make_unique<char[]>(gather_size)),
      capacity_(gather_size) {}

std::error_code download_sink::take_existing(std::uint64_t& size) {
  size = 0;
  size_ = 0;
  for (;;) {
    std::size_t count = 0;
    if (auto ec = core::fs::read_native_file(fd_, buffer_.get(), capacity_, count)) return ec;
    if (count == 0) return {};
    digest_.update(buffer_.get(), count);
    size += count;
    size_ += count;
    written_ += count;
  }
}

std::error_code download_sink::restart() {
  used_ = 0;
  size_ = 0;
  written_ = 0;
  digest_ = core::crypto::openssl::digest(core::crypto::openssl::digest_kind::sha256);
  return core::fs::empty_file(fd_);
}

bool download_sink::write_all(const char* data, std::size_t size) {
  if (auto ec = writer_.write_at(written_, data, size)) {
    error_ = ec;
    return false;
  }
  written_ += size;
  return true;
}

bool download_sink::flush() {
  const std::size_t pending = used_;
  used_ = 0;
  return write_all(buffer_.get(), pending);
}

bool download_sink::append(const char* data, std::size_t size) {
  if (error_) return false;
  digest_.update(data, size);
  size_ += size;
  // With a capacity of 512 KiB and 500 KiB gathered, a 20 KiB block first forces out the 500, then
  // starts the emptied buffer.
  if (used_ + size > capacity_ && !flush()) return false;
  // Nothing is gathered here: any pending byte plus a block this large exceeds the capacity and
  // was flushed, so file order holds.
  if (size >= capacity_) return write_all(data, size);
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
  return true;
}

bool download_sink::append_block(const char* data, std::size_t size) {
  if (error_) return false;
  // Gathered bytes come earlier in the package, so they go first and leave written_ at this
  // block's offset.
  if (used_ > 0 && !flush()) return false;
  digest_.update(data, size);
  size_ += size;
  return write_all(data, size);
}

bool download_sink::write_gathered() { return !error_ && flush(); }

void download_sink::start_writeback() {
  // Only a head start: the final sync reports what could not be written.
  (void)core::fs::start_writeback(fd_);
}

bool download_sink::finish() {
  // Bytes are digested on arrival, so the digest already covers those still gathered.
  const auto digest = digest_.final();
  hex_digest_ += core::to_lower_hex(digest.data(), digest.size());
  if (!write_gathered()) return false;
  // Whoever reads the file next reads it as usual.
  if (const std::error_code ec = writer_.buffered()) {
    error_ = ec;
    return false;
  }
  return true;
}

}  // namespace cli::cloud
