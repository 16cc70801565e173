/*
 * Checks how the vector moves between its inline buffer and the heap, and what becomes of its
 * elements on the way. The tests watch capacity and data pointers as well as contents, since those
 * show whether a block was allocated, traded or given up. Inline sizes are kept small, so that
 * short texts stay inside the object and longer ones go to the heap.
 */
#include "core/small_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

TEST(small_vector, grows_two_n_plus_one) {
  core::small_vector<char, 0> none;
  none.push_back('a');
  // Plain doubling would stay at 0 here; 2 * 0 + 1 gives 1. Below, 2 * 128 + 1 gives 257.
  EXPECT_EQ(none.capacity(), 1u);

  core::small_vector<char, 128> full;
  full.append(128, 'x');
  EXPECT_EQ(full.capacity(), 128u);
  full.push_back('y');
  EXPECT_EQ(full.capacity(), 257u);
  EXPECT_EQ(full.size(), 129u);
  EXPECT_EQ(full[0], 'x');
  EXPECT_EQ(full[128], 'y');
}

TEST(small_vector, growth_takes_the_minimum_when_doubling_is_not_enough) {
  core::small_vector<int, 2> v;
  // Growth from 2 would give 2 * 2 + 1 = 5, too few for the request, so exactly 100 is taken.
  v.reserve(100);
  EXPECT_EQ(v.capacity(), 100u);
  v.append(100, 7);
  EXPECT_EQ(v.size(), 100u);
}

TEST(small_vector, size_type_limits_report_exact_texts) {
  core::small_vector<std::uint32_t, 1> v;
  try {
    // One more than a 32-bit size can hold.
    v.reserve(4294967296ull);
    FAIL() << "expected std::length_error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(),
                 "small_vector unable to grow. Requested capacity (4294967296) is larger than "
                 "maximum value for size type (4294967295)");
  }
}

TEST(small_vector, push_back_of_an_own_element_survives_growth) {
  core::small_vector<int, 1> v{5};
  // The vector is full, so this push grows it while its argument refers to the storage being
  // replaced. Capacity becomes 3, so the next push fits without growing.
  v.push_back(v[0]);
  v.push_back(v[1]);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], 5);
}

TEST(small_vector, copy_move_and_swap) {
  core::small_vector<char, 4> small(std::string_view("ab"));
  // Eleven characters exceed the inline four, so this text is on the heap while "ab" is inline.
  core::small_vector<char, 4> large(std::string_view("a long text"));

  core::small_vector<char, 4> moved(std::move(large));
  EXPECT_EQ(core::as_string_view(moved), "a long text");
  EXPECT_TRUE(large.empty());
  large.append(std::string_view("reused after move"));
  EXPECT_EQ(core::as_string_view(large), "reused after move");

  // Inline with heap: element-wise exchange with the surplus copied.
  small.swap(moved);
  EXPECT_EQ(core::as_string_view(small), "a long text");
  EXPECT_EQ(core::as_string_view(moved), "ab");

  // Heap with heap: the blocks are traded.
  const char* small_block = small.data();
  const char* large_block = large.data();
  small.swap(large);
  EXPECT_EQ(small.data(), large_block);
  EXPECT_EQ(large.data(), small_block);

  core::small_vector<char, 4> copy(small);
  EXPECT_EQ(copy, small);
  EXPECT_NE(copy.data(), small.data());
}

// The moves of one small_vector type never allocate, so that a std::vector
// of them moves its elements when it grows, and a moved-from vector has its
// inline buffer again.
TEST(small_vector, moves_never_allocate_and_give_back_the_inline_buffer) {
  using vector = core::small_vector<char, 4>;
  static_assert(std::is_nothrow_move_constructible_v<vector>);
  static_assert(std::is_nothrow_move_assignable_v<vector>);
  // Inline means that the data pointer falls within the bytes of the vector object itself.
  const auto is_inline = [](const vector& v) {
    const auto* object = reinterpret_cast<const char*>(&v);
    return v.data() >= object && v.data() < object + sizeof(vector);
  };

  vector heap(std::string_view("a long text"));
  vector target(std::move(heap));
  EXPECT_EQ(core::as_string_view(target), "a long text");
  EXPECT_TRUE(heap.empty());
  EXPECT_TRUE(is_inline(heap));
  EXPECT_EQ(heap.capacity(), 4u);

  // Inline elements moved into a moved-from vector stay inline.
  vector small(std::string_view("abc"));
  heap = std::move(small);
  EXPECT_EQ(core::as_string_view(heap), "abc");
  EXPECT_TRUE(is_inline(heap));
  EXPECT_EQ(heap.capacity(), 4u);
  EXPECT_TRUE(small.empty());

  // A heap block replaces inline elements, and a vector moved into itself or
  // copied onto itself keeps what it holds.
  heap = std::move(target);
  EXPECT_EQ(core::as_string_view(heap), "a long text");
  EXPECT_TRUE(is_inline(target));
  // A second name for the same object, so both assignments below have one vector as source and
  // target.
  vector& same = heap;
  heap = std::move(same);
  heap = same;
  EXPECT_EQ(core::as_string_view(heap), "a long text");

  // No reserve, so the outer vector may move earlier elements as it grows, inline and heap ones
  // alike.
  std::vector<vector> many;
  for (const char* text : {"one", "a second, longer text", "three"}) {
    many.emplace_back(std::string_view(text));
  }
  EXPECT_EQ(core::as_string_view(many[1]), "a second, longer text");
  EXPECT_EQ(core::as_string_view(many[2]), "three");
}

TEST(small_vector, resize_and_erase) {
  core::small_vector<int, 2> v;
  v.resize(3, 9);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], 9);
  // Removes the first two of three nines and leaves one.
  v.erase(v.begin(), v.begin() + 2);
  EXPECT_EQ(v.size(), 1u);
  v.resize(0);
  EXPECT_TRUE(v.empty());
}

}  // namespace
