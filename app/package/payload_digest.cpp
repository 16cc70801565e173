#include "app/package/payload_digest.h"

#include <algorithm>
#include <string_view>

namespace cli {
namespace {

constexpr std::uint64_t magic_size = 8;
constexpr std::uint64_t signature_size = 64;

}  // namespace

void payload_digest::decide_header() {
  const std::string_view magic(magic_, sizeof magic_);
  if (magic == platform_archive_magic) {
    header_size_ = 16;
  } else if (magic == base_archive_magic) {
    header_size_ = 8;
  } else {
    known_ = false;
  }
}

void payload_digest::update(const char* data, std::size_t size) {
  const std::uint64_t start = received_;
  received_ += size;
  if (start < magic_size) {
    const auto copied = static_cast<std::size_t>(std::min<std::uint64_t>(magic_size - start, size));
    std::copy_n(data, copied, magic_ + start);
    if (received_ >= magic_size) decide_header();
  }
  if (!known_ || header_size_ == 0 || archive_size_ < header_size_ + signature_size) return;
  // The part of [start, received) that lies in [header, size - signature).
  const std::uint64_t first = std::max(start, header_size_);
  const std::uint64_t last = std::min(received_, archive_size_ - signature_size);
  if (first < last) {
    hash_.update(data + (first - start), static_cast<std::size_t>(last - first));
  }
}

std::optional<payload_digest_t> payload_digest::final() {
  if (!known_ || header_size_ == 0 || received_ != archive_size_ ||
      archive_size_ < header_size_ + signature_size) {
    return std::nullopt;
  }
  return hash_.final();
}

}  // namespace cli
