// A vector with inline storage for trivially copyable elements.
//
// small_vector<T, N> keeps up to N elements inside the object and moves to a
// malloc'ed block when it outgrows them (capacity 2n+1). Functions take
// small_vector_impl<T>&, the part without N, so that callers choose the
// inline size. The only failures are std::bad_alloc and std::length_error
// when the size type cannot count further.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>

namespace core {

namespace detail {

/// The bytes of one element. clang-tidy takes sizeof of a pointer element
/// (small_vector<node*, N>) for a mistaken sizeof(pointer); here the element
/// is the pointer.
template <class T>
inline constexpr std::size_t element_size = sizeof(T);  // NOLINT(bugprone-sizeof-expression)

/// Size type: 64-bit for byte-sized elements, 32-bit for larger ones.
template <class T>
using small_vector_size_t = std::conditional_t<(sizeof(T) < 4), std::uint64_t, std::uint32_t>;

/// The header shared by all small vectors of one size type.
template <class Size>
class small_vector_base {
 protected:
  void* data_;
  Size size_ = 0;
  Size capacity_;

  small_vector_base(void* first, std::size_t capacity)
      : data_(first), capacity_(static_cast<Size>(capacity)) {}

  static constexpr std::size_t max_size_value() { return std::numeric_limits<Size>::max(); }

  /// Grows to at least `min_capacity` elements of `element_size` bytes;
  /// `first` is the inline buffer. Throws std::length_error or bad_alloc.
  void grow_pod(void* first, std::size_t min_capacity, std::size_t element_size);

 public:
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
};

extern template class small_vector_base<std::uint32_t>;
extern template class small_vector_base<std::uint64_t>;

/// Locates the inline buffer that follows `Impl` in small_vector<T, N>.
template <class Impl, class T>
struct small_vector_layout {
  alignas(Impl) char impl[sizeof(Impl)];
  alignas(T) char first[element_size<T>];
};

}  // namespace detail

/// The part of a small vector that does not depend on the inline size.
template <class T>
class small_vector_impl : public detail::small_vector_base<detail::small_vector_size_t<T>> {
  static_assert(std::is_trivially_copyable_v<T>, "small_vector moves elements by byte copy");
  using base = detail::small_vector_base<detail::small_vector_size_t<T>>;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  small_vector_impl(const small_vector_impl&) = delete;

  T* data() { return static_cast<T*>(this->data_); }
  [[nodiscard]] const T* data() const { return static_cast<const T*>(this->data_); }
  iterator begin() { return data(); }
  iterator end() { return data() + this->size_; }
  [[nodiscard]] const_iterator begin() const { return data(); }
  [[nodiscard]] const_iterator end() const { return data() + this->size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  T& back() { return data()[this->size_ - 1]; }
  [[nodiscard]] const T& back() const { return data()[this->size_ - 1]; }

  /// Makes room for at least `n` elements.
  void reserve(std::size_t n) {
    if (n > this->capacity_) grow(n);
  }

  void clear() { this->size_ = 0; }

  /// Sets the size without touching the elements; n must not exceed capacity.
  void set_size(std::size_t n) {
    assert(n <= this->capacity_);
    this->size_ = static_cast<decltype(this->size_)>(n);
  }

  /// Resizes; new elements are value-initialised.
  void resize(std::size_t n) { resize(n, T{}); }
  void resize(std::size_t n, const T& value) {
    if (n > this->size_) {
      reserve(n);
      std::fill(end(), data() + n, value);
    }
    set_size(n);
  }
  /// Resizes; new elements are left uninitialised.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    set_size(n);
  }

  void push_back(const T& value) {
    if (this->size_ >= this->capacity_) {
      T copy = value;  // `value` may live in the block that grow() moves
      grow(this->size_ + 1);
      data()[this->size_++] = copy;
      return;
    }
    data()[this->size_++] = value;
  }
  void pop_back() { --this->size_; }

  void append(const T* first, const T* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n == 0) return;
    reserve(this->size_ + n);
    std::memmove(end(), first, n * detail::element_size<T>);
    this->size_ += static_cast<decltype(this->size_)>(n);
  }
  void append(std::size_t n, const T& value) {
    reserve(this->size_ + n);
    std::fill_n(end(), n, value);
    this->size_ += static_cast<decltype(this->size_)>(n);
  }
  void append(std::initializer_list<T> values) { append(values.begin(), values.end()); }
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, char>>>
  void append(std::string_view text) {
    append(text.data(), text.data() + text.size());
  }

  void assign(const T* first, const T* last) {
    clear();
    append(first, last);
  }
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, char>>>
  void assign(std::string_view text) {
    assign(text.data(), text.data() + text.size());
  }

  /// Removes [first, last).
  iterator erase(const_iterator first, const_iterator last) {
    T* f = const_cast<T*>(first);
    std::memmove(f, last, static_cast<std::size_t>(end() - last) * detail::element_size<T>);
    this->size_ -= static_cast<decltype(this->size_)>(last - first);
    return f;
  }

  small_vector_impl& operator=(const small_vector_impl& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }

  /// Takes the heap block of `other` when it has one, else copies (which
  /// may allocate when this vector's capacity is smaller: hence no noexcept;
  /// small_vector's own moves never allocate).
  // NOLINTNEXTLINE(performance-noexcept-move-constructor)
  small_vector_impl& operator=(small_vector_impl&& other) {
    if (this == &other) return *this;
    if (!other.is_inline()) {
      release();
      this->data_ = other.data_;
      this->size_ = other.size_;
      this->capacity_ = other.capacity_;
      other.reset_to_inline();  // empty, capacity 0: grows onto the heap
      return *this;
    }
    assign(other.begin(), other.end());
    other.clear();
    return *this;
  }

  /// Exchanges contents; trades heap blocks when both have one.
  void swap(small_vector_impl& other) {
    if (this == &other) return;
    if (!is_inline() && !other.is_inline()) {
      std::swap(this->data_, other.data_);
      std::swap(this->size_, other.size_);
      std::swap(this->capacity_, other.capacity_);
      return;
    }
    reserve(other.size());
    other.reserve(this->size());
    const std::size_t shared = std::min(this->size(), other.size());
    for (std::size_t i = 0; i < shared; ++i) std::swap(data()[i], other.data()[i]);
    if (this->size() > other.size()) {
      other.append(begin() + shared, end());
      set_size(shared);
    } else if (other.size() > this->size()) {
      append(other.begin() + shared, other.end());
      other.set_size(shared);
    }
  }

  friend bool operator==(const small_vector_impl& a, const small_vector_impl& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 protected:
  explicit small_vector_impl(std::size_t inline_capacity)
      : base(first_element(), inline_capacity) {}
  ~small_vector_impl() { release(); }

  [[nodiscard]] bool is_inline() const { return this->data_ == first_element(); }

  /// Takes the elements of `other` without allocating: its heap block when
  /// it has one, else a copy into the inline buffer, which holds
  /// `inline_capacity` elements, as does that of `other` (both are
  /// small_vector<T, N> of one N). `other` ends empty and inline.
  void take(small_vector_impl& other, std::size_t inline_capacity) noexcept {
    using size_type_t = decltype(this->size_);
    release();
    if (other.is_inline()) {
      assert(other.size_ <= inline_capacity);
      this->data_ = first_element();
      this->capacity_ = static_cast<size_type_t>(inline_capacity);
      std::memcpy(this->data_, other.data_, other.size_ * detail::element_size<T>);
    } else {
      this->data_ = other.data_;
      this->capacity_ = other.capacity_;
    }
    this->size_ = other.size_;
    other.data_ = other.first_element();
    other.size_ = 0;
    other.capacity_ = static_cast<size_type_t>(inline_capacity);
  }

 private:
  [[nodiscard]] void* first_element() const {
    using layout = detail::small_vector_layout<small_vector_impl, T>;
    return const_cast<char*>(reinterpret_cast<const char*>(this)) + offsetof(layout, first);
  }
  void grow(std::size_t min_capacity) {
    this->grow_pod(first_element(), min_capacity, detail::element_size<T>);
  }
  void release() {
    if (!is_inline()) std::free(this->data_);
  }
  void reset_to_inline() {
    this->data_ = first_element();
    this->size_ = 0;
    this->capacity_ = 0;
  }
};

/// A vector with `N` elements of inline storage.
template <class T, unsigned N>
class small_vector : public small_vector_impl<T> {
 public:
  small_vector() : small_vector_impl<T>(N) {
    assert(this->is_inline() && static_cast<void*>(storage_) == this->data());
  }
  small_vector(std::initializer_list<T> values) : small_vector() { this->append(values); }
  small_vector(const T* first, const T* last) : small_vector() { this->append(first, last); }
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, char>>>
  explicit small_vector(std::string_view text) : small_vector() {
    this->append(text);
  }
  small_vector(const small_vector& other) : small_vector() {
    this->append(other.begin(), other.end());
  }
  small_vector(const small_vector_impl<T>& other) : small_vector() {
    this->append(other.begin(), other.end());
  }
  small_vector(small_vector&& other) noexcept : small_vector() { this->take(other, N); }
  small_vector(small_vector_impl<T>&& other) : small_vector() {
    small_vector_impl<T>::operator=(std::move(other));
  }
  small_vector& operator=(const small_vector& other) {
    if (this != &other) small_vector_impl<T>::operator=(other);
    return *this;
  }
  small_vector& operator=(small_vector&& other) noexcept {
    if (this != &other) this->take(other, N);
    return *this;
  }

 private:
  static constexpr std::size_t storage_size = N * detail::element_size<T>;
  alignas(T) char storage_[storage_size > 0 ? storage_size : 1];
};

/// The characters of a character vector as a view.
inline std::string_view as_string_view(const small_vector_impl<char>& v) {
  return {v.data(), v.size()};
}

}  // namespace core
