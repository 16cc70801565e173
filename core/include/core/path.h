// Lexical path functions: pure string work on '/'-separated paths, no
// system call. A path is taken as a std::string_view and a path that is
// built goes to a caller-supplied character vector; components are '/'
// separated, a leading "//name" is a root name, and a trailing '/' reads
// as a final ".". Nothing here fails or throws, apart from small_vector's
// growth errors.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "core/small_vector.h"
#include "core/twine.h"

namespace core::fs {

namespace path {

/// Appends up to four components; exactly one '/' separates components,
/// and an absolute component does not reset the path ("a" + "/b" is "a/b").
void append(small_vector_impl<char>& path, const twine& a, const twine& b = "", const twine& c = "",
            const twine& d = "");

/// Iterates over the components of a path: "/a//b/" gives "/", "a", "b",
/// "." and "//net/x" gives "//net", "/", "x".
class const_iterator {
 public:
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using reference = const std::string_view&;
  using pointer = const std::string_view*;
  using iterator_category = std::forward_iterator_tag;

  const_iterator() = default;
  reference operator*() const { return component_; }
  pointer operator->() const { return &component_; }
  const_iterator& operator++();
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
  }
  /// Equal when walking the same text and standing at the same position.
  friend bool operator==(const const_iterator& a, const const_iterator& b) {
    return a.path_.data() == b.path_.data() && a.position_ == b.position_;
  }

 private:
  friend const_iterator begin(std::string_view path);
  friend const_iterator end(std::string_view path);

  std::string_view path_;
  std::string_view component_;
  std::size_t position_ = 0;
};

/// The first component of `path`.
const_iterator begin(std::string_view path);
/// The position past the last component of `path`.
const_iterator end(std::string_view path);

/// Last component ("." for a trailing separator, "/" for "/").
std::string_view filename(std::string_view path);
/// The path without its last component ("/a" gives "/", "a" gives "").
std::string_view parent_path(std::string_view path);
/// Truncates the buffer to its parent path.
void remove_filename(small_vector_impl<char>& path);
/// Filename up to its last '.'; the whole name for "." and "..".
std::string_view stem(std::string_view path);
/// Filename from its last '.'; empty for "." and "..".
std::string_view extension(std::string_view path);
/// "//name" when the path starts with exactly two separators and a name.
std::string_view root_name(std::string_view path);
/// The separator after the root name, or the leading separator.
std::string_view root_directory(std::string_view path);
/// Root name followed by root directory.
std::string_view root_path(std::string_view path);
/// The path after its root path.
std::string_view relative_path(std::string_view path);
bool has_root_name(std::string_view path);
bool has_root_directory(std::string_view path);
bool is_absolute(std::string_view path);
bool is_relative(std::string_view path);
/// Lexical normalisation in place; returns whether the buffer changed.
bool remove_dots(small_vector_impl<char>& path, bool remove_dot_dot = false);

}  // namespace path

}  // namespace core::fs
