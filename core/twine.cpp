/*
 * Builds strings lazily: concat only links operands into a node of two children, and the text is
 * produced when a caller renders it. Rendering walks the nodes recursively, left child before
 * right, and appends to a buffer. Nodes refer to other twines, strings and wide integers by
 * address, so all of these must live until then; the accessors skip the copy where a single string
 * allows it.
 */
#include "core/twine.h"

#include <fmt/format.h>

namespace core {

namespace {

template <class Integer>
void append_decimal(small_vector_impl<char>& out, Integer value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.data() + text.size());
}

}  // namespace

twine twine::concat(const twine& suffix) const {
  // Null absorbs the other side, whereas an empty side is dropped and the other returned
  // unchanged.
  if (is_null() || suffix.is_null()) return null();
  if (is_empty()) return suffix;
  if (suffix.is_empty()) return *this;

  // A unary side contributes its operand directly, so that "a" + "b" is one
  // node rather than a node of two nodes.
  child lhs, rhs;
  node_kind lhs_kind = node_kind::rope, rhs_kind = node_kind::rope;
  // Only addresses are stored, so a result that keeps these links must not outlive the two
  // operands.
  lhs.rope = this;
  rhs.rope = &suffix;
  if (is_unary()) {
    lhs = lhs_;
    lhs_kind = lhs_kind_;
  }
  if (suffix.is_unary()) {
    rhs = suffix.lhs_;
    rhs_kind = suffix.lhs_kind_;
  }
  return twine(lhs, lhs_kind, rhs, rhs_kind);
}

std::string_view twine::single_string_ref() const {
  switch (lhs_kind_) {
    case node_kind::cstring: return lhs_.cstring;
    case node_kind::std_string: return *lhs_.std_string;
    case node_kind::string_view: return *lhs_.string_view;
    case node_kind::small_string: return as_string_view(*lhs_.small_string);
    // Other kinds have no single string to refer to; callers check the kind before they rely on
    // the result.
    default: return {};
  }
}

void twine::render_child(small_vector_impl<char>& out, child c, node_kind kind) {
  switch (kind) {
    case node_kind::null:
    case node_kind::empty: return;
    case node_kind::rope: c.rope->to_vector(out); return;
    case node_kind::cstring: out.append(std::string_view(c.cstring)); return;
    case node_kind::std_string: out.append(std::string_view(*c.std_string)); return;
    case node_kind::string_view: out.append(*c.string_view); return;
    case node_kind::small_string: out.append(as_string_view(*c.small_string)); return;
    case node_kind::character: out.push_back(c.character); return;
    case node_kind::dec_us: append_decimal(out, c.dec_us); return;
    case node_kind::dec_s: append_decimal(out, c.dec_s); return;
    case node_kind::dec_ui: append_decimal(out, c.dec_ui); return;
    case node_kind::dec_i: append_decimal(out, c.dec_i); return;
    // The wide integers are read through a pointer, so the value at the time of rendering counts.
    case node_kind::dec_ul: append_decimal(out, *c.dec_ul); return;
    case node_kind::dec_l: append_decimal(out, *c.dec_l); return;
    case node_kind::dec_ull: append_decimal(out, *c.dec_ull); return;
    case node_kind::dec_ll: append_decimal(out, *c.dec_ll); return;
  }
}

void twine::to_vector(small_vector_impl<char>& out) const {
  render_child(out, lhs_, lhs_kind_);
  render_child(out, rhs_, rhs_kind_);
}

std::string twine::str() const {
  // An empty right side means at most one operand, so a plain string is copied once, without the
  // detour through the buffer.
  if (rhs_kind_ == node_kind::empty) {
    switch (lhs_kind_) {
      case node_kind::empty: return {};
      case node_kind::std_string: return *lhs_.std_string;
      case node_kind::cstring:
      case node_kind::string_view:
      case node_kind::small_string: return std::string(single_string_ref());
      default: break;
    }
  }
  small_vector<char, 256> buffer;
  to_vector(buffer);
  return std::string(buffer.data(), buffer.size());
}

// The result may point to the original string, with the buffer left untouched, so callers must use
// the returned view. Rendering appends, so the buffer should be empty on entry.
std::string_view twine::to_string_ref(small_vector_impl<char>& buffer) const {
  if (is_single_string_ref()) return single_string_ref();
  to_vector(buffer);
  return as_string_view(buffer);
}

std::string_view twine::to_null_terminated(small_vector_impl<char>& buffer) const {
  if (rhs_kind_ == node_kind::empty) {
    // These two kinds already end in NUL. A string_view or small_string need not, so they are
    // copied into the buffer.
    if (lhs_kind_ == node_kind::cstring) return lhs_.cstring;
    if (lhs_kind_ == node_kind::std_string) return *lhs_.std_string;
  }
  to_vector(buffer);
  buffer.push_back('\0');
  // Takes the NUL out of the size but leaves it in memory just past the end, where C functions
  // expect it.
  buffer.pop_back();
  return as_string_view(buffer);
}

}  // namespace core
