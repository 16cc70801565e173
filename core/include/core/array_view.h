// A non-owning view of a run of elements: a pointer and a 64-bit count.
// It is passed by value and must not outlive what it shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/small_vector.h"

namespace core {

template <class T>
class array_view {
 public:
  using value_type = T;
  using const_iterator = const T*;

  constexpr array_view() = default;
  constexpr array_view(const T* data, std::uint64_t size) : data_(data), size_(size) {}
  constexpr array_view(const T* first, const T* last)
      : data_(first), size_(static_cast<std::uint64_t>(last - first)) {}
  template <std::size_t N>
  constexpr array_view(const T (&values)[N]) : data_(values), size_(N) {}
  template <std::size_t N>
  constexpr array_view(const std::array<T, N>& values) : data_(values.data()), size_(N) {}
  template <class A>
  array_view(const std::vector<T, A>& values) : data_(values.data()), size_(values.size()) {}
  array_view(const small_vector_impl<T>& values) : data_(values.data()), size_(values.size()) {}

  [[nodiscard]] constexpr const T* data() const { return data_; }
  [[nodiscard]] constexpr std::uint64_t size() const { return size_; }
  [[nodiscard]] constexpr bool empty() const { return size_ == 0; }
  [[nodiscard]] constexpr const T* begin() const { return data_; }
  [[nodiscard]] constexpr const T* end() const { return data_ + size_; }
  constexpr const T& operator[](std::uint64_t i) const { return data_[i]; }

 private:
  const T* data_ = nullptr;
  std::uint64_t size_ = 0;
};

/// The bytes of a text, as the unsigned bytes that crypto calls take.
inline array_view<unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace core
