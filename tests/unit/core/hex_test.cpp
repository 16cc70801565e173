#include "core/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

TEST(hex, every_byte_round_trips_as_two_lowercase_digits) {
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  const std::string text = core::to_lower_hex(bytes);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  std::string back;
  ASSERT_TRUE(core::parse_lower_hex(text, back));
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(core::is_lower_hex(text, 512));

  std::string out = "x=";
  core::append_lower_hex(out, "\x7f\x80"s);
  EXPECT_EQ(out, "x=7f80");
}

TEST(hex, what_is_not_lowercase_hex_is_refused) {
  struct case_t {
    std::string_view text;
    bool parses;  ///< spells bytes
    bool digits;  ///< only lowercase hex digits
  };
  const case_t cases[] = {
      {"", true, true},     {"0", false, true},   {"abc", false, true},
      {"AB", false, false}, {"0g", false, false}, {" 00", false, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string bytes;
    EXPECT_EQ(core::parse_lower_hex(c.text, bytes), c.parses);
    EXPECT_EQ(core::is_lower_hex(c.text, c.text.size()), c.digits);
  }
  EXPECT_FALSE(core::is_lower_hex("ab", 4));
}

}  // namespace
