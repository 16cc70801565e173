// One anonymous mapping that holds a pipeline's buffers side by side.
//
// Its start is aligned to 2 MiB, its size rounded up to that, and the
// kernel is asked to back it with transparent huge pages. A buffer that is
// filled once costs a page fault per fresh page, and on virtual machines a
// fault costs as much as copying dozens of KiB: with huge pages it is one
// fault per 2 MiB. Where the kernel gives none the region works the same
// with small pages, faulted in as they are first written.
//
// Offsets into the region that are multiples of an alignment up to 2 MiB
// are aligned to it (O_DIRECT buffers).
#pragma once

#include <cstddef>
#include <system_error>

namespace core {

class buffer_region {
 public:
  /// Maps at least `size` bytes, zero-filled; ENOMEM when there is no room.
  [[nodiscard]] static std::error_code map(std::size_t size, buffer_region& region);

  buffer_region() = default;
  ~buffer_region();
  buffer_region(buffer_region&& other) noexcept;
  buffer_region& operator=(buffer_region&& other) noexcept;
  buffer_region(const buffer_region&) = delete;
  buffer_region& operator=(const buffer_region&) = delete;

  [[nodiscard]] char* data() const { return data_; }
  /// The usable size: `size` rounded up to 2 MiB.
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void release();

  void* mapping_ = nullptr;  ///< as mmap returned it, with the slack for alignment
  std::size_t mapping_size_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace core
