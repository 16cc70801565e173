/*
 * Enlarges the storage behind small_vector for elements that can be copied as raw bytes. The first
 * growth leaves the inline buffer for a malloc block, and later ones use realloc. Allocation
 * failures and exceeded limits are reported by exceptions.
 */
#include "core/small_vector.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace core::detail {

namespace {

[[noreturn]] void report_size_overflow(std::size_t min_capacity, std::size_t max) {
  throw std::length_error(
      "small_vector unable to grow. Requested capacity (" + std::to_string(min_capacity) +
      ") is larger than maximum value for size type (" + std::to_string(max) + ")");
}

[[noreturn]] void report_at_maximum(std::size_t max) {
  throw std::length_error("small_vector capacity unable to grow. Already at maximum size " +
                          std::to_string(max));
}

void* checked_malloc(std::size_t bytes) {
  void* p = std::malloc(bytes);
  // malloc may return null for zero bytes; asking for one byte instead makes null mean failure
  // only.
  if (p == nullptr && bytes == 0) p = std::malloc(1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* checked_realloc(void* block, std::size_t bytes) {
  void* p = std::realloc(block, bytes);
  if (p == nullptr && bytes == 0) p = std::realloc(block, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

template <class Size>
void small_vector_base<Size>::grow_pod(void* first, std::size_t min_capacity,
                                       std::size_t element_size) {
  constexpr std::size_t max = max_size_value();
  // A size type as wide as size_t can hold every request, so the check is needed for narrower ones
  // alone.
  if constexpr (sizeof(Size) < sizeof(std::size_t)) {
    if (min_capacity > max) report_size_overflow(min_capacity, max);
  }
  if (capacity_ == max) report_at_maximum(max);

  // The added 1 lets a capacity of 0 grow, and the bound keeps the doubling from passing max. From
  // 128 the result is 257, or 300 if 300 are requested.
  std::size_t new_capacity = static_cast<std::size_t>(capacity_) >= (max - 1) / 2
                                 ? max
                                 : 2 * static_cast<std::size_t>(capacity_) + 1;
  new_capacity = std::max(new_capacity, min_capacity);
  const std::size_t bytes = new_capacity * element_size;

  void* block;
  // Data still in the inline buffer did not come from malloc, so it must be copied and never
  // passed to realloc.
  if (data_ == first) {
    block = checked_malloc(bytes);
    std::memcpy(block, data_, size_ * element_size);
  } else {
    block = checked_realloc(data_, bytes);
  }
  // A block at the inline buffer's address would later be taken for inline
  // storage and never freed.
  if (block == first) {
    void* replacement = checked_malloc(bytes);
    std::memcpy(replacement, block, size_ * element_size);
    std::free(block);
    block = replacement;
  }
  data_ = block;
  capacity_ = static_cast<Size>(new_capacity);
}

// The body of grow_pod is visible only here, so the size types in use must be instantiated here.
template class small_vector_base<std::uint32_t>;
template class small_vector_base<std::uint64_t>;

}  // namespace core::detail
