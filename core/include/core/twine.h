// A lazily concatenated string: `path + "/" + name` builds a small tree of
// references instead of a string, and the consumer renders it once.
//
// Lifetime rule: a twine refers to its operands (and to nested twines) by
// address. Build it in the argument list of the call that consumes it and
// never store it; that is why assignment is deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/small_vector.h"

namespace core {

class twine {
 public:
  /// Operand kinds; the values are part of the library's contract.
  enum class node_kind : unsigned char {
    null = 0,
    empty = 1,
    rope = 2,
    cstring = 3,
    std_string = 4,
    string_view = 5,
    small_string = 6,
    character = 7,
    dec_us = 8,
    dec_s = 9,
    dec_ui = 10,
    dec_i = 11,
    dec_ul = 12,
    dec_l = 13,
    dec_ull = 14,
    dec_ll = 15,
  };

  /// The empty string.
  twine() : lhs_kind_(node_kind::empty), rhs_kind_(node_kind::empty) {}
  twine(const twine&) = default;
  twine& operator=(const twine&) = delete;

  /// A NUL-terminated string; an empty one gives the empty twine.
  twine(const char* text) : rhs_kind_(node_kind::empty) {
    if (text != nullptr && text[0] != '\0') {
      lhs_.cstring = text;
      lhs_kind_ = node_kind::cstring;
    } else {
      lhs_kind_ = node_kind::empty;
    }
  }
  twine(const std::string& text) : twine(node_kind::std_string) { lhs_.std_string = &text; }
  twine(const std::string_view& text) : twine(node_kind::string_view) { lhs_.string_view = &text; }
  twine(const small_vector_impl<char>& text) : twine(node_kind::small_string) {
    lhs_.small_string = &text;
  }
  explicit twine(char c) : twine(node_kind::character) { lhs_.character = c; }
  explicit twine(unsigned short v) : twine(node_kind::dec_us) { lhs_.dec_us = v; }
  explicit twine(short v) : twine(node_kind::dec_s) { lhs_.dec_s = v; }
  explicit twine(unsigned int v) : twine(node_kind::dec_ui) { lhs_.dec_ui = v; }
  explicit twine(int v) : twine(node_kind::dec_i) { lhs_.dec_i = v; }
  explicit twine(const unsigned long& v) : twine(node_kind::dec_ul) { lhs_.dec_ul = &v; }
  explicit twine(const long& v) : twine(node_kind::dec_l) { lhs_.dec_l = &v; }
  explicit twine(const unsigned long long& v) : twine(node_kind::dec_ull) { lhs_.dec_ull = &v; }
  explicit twine(const long long& v) : twine(node_kind::dec_ll) { lhs_.dec_ll = &v; }

  /// The invalid twine; concatenating with it yields it again.
  static twine null() { return twine(node_kind::null, node_kind::null); }

  /// Joins two twines without copying text (rules in twine.cpp).
  [[nodiscard]] twine concat(const twine& suffix) const;

  [[nodiscard]] node_kind lhs_kind() const { return lhs_kind_; }
  [[nodiscard]] node_kind rhs_kind() const { return rhs_kind_; }
  [[nodiscard]] bool is_null() const { return lhs_kind_ == node_kind::null; }
  [[nodiscard]] bool is_empty() const { return lhs_kind_ == node_kind::empty; }
  /// One operand, the right side empty.
  [[nodiscard]] bool is_unary() const {
    return rhs_kind_ == node_kind::empty && !is_null() && !is_empty();
  }

  /// True when the twine is one contiguous string (or empty).
  [[nodiscard]] bool is_single_string_ref() const {
    if (rhs_kind_ != node_kind::empty) return false;
    switch (lhs_kind_) {
      case node_kind::empty:
      case node_kind::cstring:
      case node_kind::std_string:
      case node_kind::string_view:
      case node_kind::small_string: return true;
      default: return false;
    }
  }
  /// The single string; requires is_single_string_ref().
  [[nodiscard]] std::string_view single_string_ref() const;

  /// The text as a std::string.
  [[nodiscard]] std::string str() const;
  /// Appends the rendering to `out` (which is not cleared).
  void to_vector(small_vector_impl<char>& out) const;
  /// The single string when there is one, else the rendering in `buffer`.
  std::string_view to_string_ref(small_vector_impl<char>& buffer) const;
  /// A view whose character after the end is NUL: the operand itself for a
  /// unary C string or std::string, else the rendering appended to `buffer`.
  std::string_view to_null_terminated(small_vector_impl<char>& buffer) const;

 private:
  union child {
    const twine* rope;
    const char* cstring;
    const std::string* std_string;
    const std::string_view* string_view;
    const small_vector_impl<char>* small_string;
    char character;
    unsigned short dec_us;
    short dec_s;
    unsigned int dec_ui;
    int dec_i;
    const unsigned long* dec_ul;
    const long* dec_l;
    const unsigned long long* dec_ull;
    const long long* dec_ll;
  };

  explicit twine(node_kind lhs, node_kind rhs = node_kind::empty)
      : lhs_kind_(lhs), rhs_kind_(rhs) {}
  twine(child lhs, node_kind lhs_kind, child rhs, node_kind rhs_kind)
      : lhs_(lhs), rhs_(rhs), lhs_kind_(lhs_kind), rhs_kind_(rhs_kind) {}

  static void render_child(small_vector_impl<char>& out, child c, node_kind kind);

  child lhs_{};
  child rhs_{};
  node_kind lhs_kind_;
  node_kind rhs_kind_;
};

inline twine operator+(const twine& lhs, const twine& rhs) { return lhs.concat(rhs); }

}  // namespace core
