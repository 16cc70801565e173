#include "app/cloud/download_sink.h"

#include <cstring>

namespace cli::cloud {

download_sink::download_sink(const core::twine& path, std::size_t gather_size)
    : download_sink(
          core::iostreams::file_sink_t(path, core::iostreams::om_write | core::iostreams::om_truncate,
                                       0644),
          gather_size) {}

download_sink::download_sink(core::iostreams::file_sink_t file, std::size_t gather_size)
    : file_(std::move(file)),
      digest_(core::crypto::openssl::digest_kind::sha256),
      buffer_(std::make_unique<char[]>(gather_size)),
      capacity_(gather_size) {}

bool download_sink::write_all(const char* data, std::size_t size) {
  // A short write is not a failure: the rest is written by the next call,
  // which reports the real error (a full disk) when there is one.
  while (size > 0) {
    const std::streamsize written = file_.write(data, static_cast<std::streamsize>(size));
    if (written <= 0) {
      failed_ = true;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool download_sink::flush() {
  const std::size_t pending = used_;
  used_ = 0;
  return write_all(buffer_.get(), pending);
}

bool download_sink::append(const char* data, std::size_t size) {
  if (failed_) return false;
  digest_.update(data, size);
  if (used_ + size > capacity_ && !flush()) return false;
  if (size >= capacity_) return write_all(data, size);
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
  return true;
}

bool download_sink::finish() {
  if (!failed_) flush();
  file_.close();
  if (file_.error()) failed_ = true;
  return !failed_;
}

std::string download_sink::hex_digest() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest_.final()) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

}  // namespace cli::cloud
