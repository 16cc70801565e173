/*
 * Provides private anonymous memory whose usable part starts on a 2 MiB boundary, so huge pages
 * can back it. A successful map makes the region sole owner of the mapping, and moves pass that
 * on, leaving the source empty. The raw mapping is kept beside the aligned view because munmap
 * needs the original address and length.
 */
#include "core/buffer_region.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/error_code.h"

namespace core {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

std::error_code buffer_region::map(std::size_t size, buffer_region& region) {
  // Frees any earlier mapping first, so a failure or a zero size leaves the region empty.
  region = buffer_region();
  if (size == 0) return {};
  // Keeps both the rounding and the added slack from wrapping around.
  if (size > SIZE_MAX - 2 * huge_page) return std::make_error_code(std::errc::not_enough_memory);
  const std::size_t usable = round_up(size, huge_page);
  // The slack lets the start move up to the next 2 MiB boundary.
  const std::size_t mapped = usable + huge_page;
  void* const mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return last_errno_code();
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(mapping);
  // Always under 2 MiB, so the usable part fits: an address ending in 0x201000 skips 0x1ff000
  // bytes.
  const std::size_t skipped = round_up(address, huge_page) - address;
  region.mapping_ = mapping;
  region.mapping_size_ = mapped;
  region.data_ = static_cast<char*>(mapping) + skipped;
  region.size_ = usable;
  // Only advice: without huge pages the region is as good, only slower
  // to fill the first time.
  (void)::madvise(region.data_, usable, MADV_HUGEPAGE);
  return {};
}

buffer_region::~buffer_region() { release(); }

buffer_region::buffer_region(buffer_region&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

buffer_region& buffer_region::operator=(buffer_region&& other) noexcept {
  // Without this test, self-assignment would unmap the memory being kept.
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void buffer_region::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace core
