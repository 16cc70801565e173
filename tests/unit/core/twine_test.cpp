/*
 * Checks twine, which joins pieces of text by referring to them and renders the result only when
 * asked. The tests look at the node kinds to see how a concatenation is stored, and at the
 * rendered text to see what it yields. The others check when an operand's own storage is returned
 * and when the caller's buffer is filled. As a twine only refers to its operands, the strings and
 * twines used here are named variables or live within one expression.
 */
#include "core/twine.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using core::twine;
using kind = core::twine::node_kind;

// The two kinds read together as one word, left kind in the low byte.
unsigned kinds(const twine& t) {
  return static_cast<unsigned>(t.lhs_kind()) | static_cast<unsigned>(t.rhs_kind()) << 8;
}

TEST(twine, unary_kinds) {
  const std::string s = "str";
  const std::string_view v = "view";
  core::small_vector<char, 8> small(std::string_view("small"));
  // The low byte 3 is a C string on the left, and the high byte 1 is an empty right side. The
  // lines below differ only in the left kind.
  EXPECT_EQ(kinds(twine("c")), 0x0103u);
  EXPECT_EQ(kinds(twine(s)), 0x0104u);
  EXPECT_EQ(kinds(twine(v)), 0x0105u);
  EXPECT_EQ(kinds(twine(small)), 0x0106u);
  EXPECT_EQ(kinds(twine()), 0x0101u);
  // An empty literal gets the same kinds as a default twine, so it also vanishes in a
  // concatenation.
  EXPECT_EQ(kinds(twine("")), 0x0101u);
}

TEST(twine, renders_every_operand_kind) {
  const unsigned long ul = 18446744073709551615ul;
  // Written as a subtraction because 9223372036854775808 does not fit in a long, so the minimum
  // cannot be spelled as a negated literal.
  const long l = -9223372036854775807l - 1;
  const unsigned long long ull = 42;
  const long long ll = -42;
  const std::string s = "std";
  const std::string_view v = "view";
  core::small_vector<char, 4> small(std::string_view("small"));
  // Rendered at once: a twine must not outlive its full expression.
  struct row {
    std::string value;
    const char* expected;
  };
  const row rows[] = {
      {(twine('a') + twine(-5)).str(), "a-5"},
      {twine(static_cast<unsigned short>(65535)).str(), "65535"},
      {twine(static_cast<short>(-32768)).str(), "-32768"},
      {twine(4294967295u).str(), "4294967295"},
      {twine(-2147483647 - 1).str(), "-2147483648"},
      {twine(ul).str(), "18446744073709551615"},
      {twine(l).str(), "-9223372036854775808"},
      {(twine(ull) + twine(ll)).str(), "42-42"},
      {(twine(s) + "/" + v + "/" + small).str(), "std/view/small"},
      {twine(0).str(), "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(r.value, r.expected);
  }
}

TEST(twine, concat_rules) {
  const twine a("a");
  const twine empty;
  // Empty sides vanish instead of making a node.
  EXPECT_EQ(kinds(empty + a), 0x0103u);
  EXPECT_EQ(kinds(a + empty), 0x0103u);
  // Two unary sides make one node without nesting.
  EXPECT_EQ(kinds(a + "b"), 0x0303u);
  // A non-unary side is referred to as a rope.
  const twine ab = a + "b";
  // Kind 2 is the reference to another twine: here on the left with a C string on the right, and
  // the other way round in 0x0203 below.
  EXPECT_EQ(kinds(ab + "c"), 0x0302u);
  EXPECT_EQ((ab + "c").str(), "abc");
  EXPECT_EQ(kinds("x" + ab), 0x0203u);
  EXPECT_EQ(("x" + ab + ab).str(), "xabab");
}

TEST(twine, null_absorbs_everything_and_renders_empty) {
  const twine a("a");
  // Null is not the same as empty: an empty side gives way to the other, while a null side makes
  // the whole result null, even beside an empty one.
  EXPECT_TRUE((twine::null() + a).is_null());
  EXPECT_TRUE((a + twine::null()).is_null());
  EXPECT_TRUE((twine() + twine::null()).is_null());
  EXPECT_EQ(twine::null().str(), "");
}

TEST(twine, to_vector_appends) {
  core::small_vector<char, 16> out(std::string_view("x:"));
  (twine("a") + twine(1)).to_vector(out);
  EXPECT_EQ(core::as_string_view(out), "x:a1");
}

TEST(twine, to_null_terminated_uses_the_operand_when_it_can) {
  const char* text = "path";
  core::small_vector<char, 16> buffer;
  const auto view = twine(text).to_null_terminated(buffer);
  // A C string already ends in a null character, so its own pointer comes back and the buffer
  // stays untouched. The same holds for std::string below.
  EXPECT_EQ(view.data(), text);
  EXPECT_TRUE(buffer.empty());

  const std::string s = "std";
  EXPECT_EQ(twine(s).to_null_terminated(buffer).data(), s.data());
  EXPECT_TRUE(buffer.empty());

  const auto joined = (twine("a") + "/" + "b").to_null_terminated(buffer);
  EXPECT_EQ(joined, "a/b");
  EXPECT_EQ(joined.data(), buffer.data());
  // The terminator lies just past the reported text: the buffer has size 3, yet the byte after it
  // is a readable null.
  EXPECT_EQ(joined.data()[joined.size()], '\0');
  EXPECT_EQ(buffer.size(), 3u);
}

TEST(twine, single_string_access) {
  const std::string s = "s";
  const twine one(s);
  core::small_vector<char, 8> buffer;
  EXPECT_TRUE(one.is_single_string_ref());
  // With a single operand the view points at the string's own bytes. The joined text further down
  // has no such storage and needs the buffer.
  EXPECT_EQ(one.to_string_ref(buffer).data(), s.data());
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(twine('c').is_single_string_ref());
  EXPECT_EQ((one + "t").to_string_ref(buffer), "st");
}

TEST(twine, str_renders_long_text_beyond_the_inline_buffer) {
  const std::string long_text(1000, 'x');
  EXPECT_EQ((twine(long_text) + "y").str(), long_text + "y");
}

}  // namespace
