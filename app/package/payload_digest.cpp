/*
 * Tracks the running offset, gathers the first 8 bytes to learn the header's length, and hashes
 * only each chunk's overlap with the payload.
 */
#include "app/package/payload_digest.h"

#include <algorithm>

namespace cli {
namespace {

constexpr std::uint64_t magic_size = 8;

}  // namespace

void payload_digest::update(const char* data, std::size_t size) {
  const std::uint64_t start = received_;
  received_ += size;
  if (start < magic_size) {
    const auto copied = static_cast<std::size_t>(std::min<std::uint64_t>(magic_size - start, size));
    std::copy_n(data, copied, magic_ + start);
    if (received_ >= magic_size) header_size_ = archive_header_size({magic_, sizeof magic_});
  }
  if (!has_payload()) return;
  // The part of [start, received) that lies in [header, size - signature).
  const std::uint64_t first = std::max(start, header_size_);
  // has_payload() keeps this subtraction from wrapping. With a 16-byte header and 1000 bytes in
  // all, the payload is [16, 936): a first chunk of 500 bytes adds 484, from data + 16.
  const std::uint64_t last = std::min(received_, archive_size_ - archive_signature_size);
  if (first < last) {
    hash_.update(data + (first - start), static_cast<std::size_t>(last - first));
  }
}

std::optional<payload_digest_t> payload_digest::final() {
  if (!has_payload() || received_ != archive_size_) return std::nullopt;
  return hash_.final();
}

}  // namespace cli
