/*
 * Checks the column count of whole strings and of single code points. The string tests steer the
 * decoding through LC_ALL in the environment, while the process locale has to stay as it was; the
 * code point test passes char32_t values directly and sets no locale. A result of -1 stands for
 * text or a code point without a measurable width.
 */
#include "app/terminal/display_width.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace cli::terminal {
namespace {

// Measures under LC_ALL=C.UTF-8, the environment's locale being what the
// measurement decodes with; the variable is removed again afterwards.
class display_width_test : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LC_ALL", "C.UTF-8", 1); }
  void TearDown() override { ::unsetenv("LC_ALL"); }
};

// Widths add up per code point: full-width A counts 2 and the ASCII b 1, giving 3, while a
// combining accent adds 0 to its letter. One control character or malformed sequence makes the
// whole string -1, unless it lies behind a NUL: the tab after "ab\0" is not reached, so that row
// gives 2.
TEST_F(display_width_test, counts_columns_of_utf8_text) {
  const struct {
    const char* name;
    std::string text;
    int expected;
  } cases[] = {
      {"label", "Downloading ", 12},
      {"mark", "=", 1},
      {"empty", "", 0},
      {"tab", "a\tb", -1},
      {"escape", "\x1b[1m", -1},
      {"delete", "\x7f", -1},
      {"C1 control U+0085", "\xc2\x85", -1},
      {"e and combining acute", "e\xcc\x81", 1},
      {"CJK ideograph", "\xe4\xb8\xad", 2},
      {"Hangul leading consonant and medial vowel", "\xe1\x84\x80\xe1\x85\xa1", 2},
      {"full-width A and ASCII",
       "\xef\xbc\xa1"
       "b",
       3},
      {"soft hyphen is drawn", "\xc2\xad", 1},
      {"zero width space",
       "a\xe2\x80\x8b"
       "b",
       2},
      {"stops at NUL", std::string("ab\0\t", 4), 2},
      {"invalid UTF-8", "a\xff", -1},
      {"truncated sequence", "\xe4\xb8", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.expected);
  }
}

TEST_F(display_width_test, leaves_the_process_locale_as_it_was) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // The ideograph can measure 2 only if UTF-8 was in effect during the call, so the check below
  // proves a return to "C" and not merely that nothing was switched.
  EXPECT_EQ(display_width("\xe4\xb8\xad"), 2);
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

TEST(display_width, non_ascii_text_in_the_c_locale_is_unmeasurable) {
  ::setenv("LC_ALL", "C", 1);
  const int width = display_width("\xe4\xb8\xad");
  ::unsetenv("LC_ALL");
  EXPECT_EQ(width, -1);
}

// Many rows sit on both sides of a boundary: U+0300 and U+036F are 0 wide, so their outer
// neighbours U+02FF and U+0370 must give 1.
TEST(code_point_width, follows_the_range_tables_at_their_edges) {
  const struct {
    char32_t c;
    int expected;
  } cases[] = {
      {0x1F, -1},   {0x20, 1},    {0x7E, 1},    {0x7F, -1},   {0x9F, -1},    {0xA0, 1},
      {0x2FF, 1},   {0x300, 0},   {0x36F, 0},   {0x370, 1},   {0x483, 0},    {0x487, 1},
      {0x488, 0},   {0x10FF, 1},  {0x1100, 2},  {0x115F, 2},  {0x1160, 0},   {0x11FF, 0},
      {0x1200, 1},  {0x200B, 0},  {0x200F, 0},  {0x2010, 1},  {0x2329, 2},   {0x232B, 1},
      {0x2E7F, 1},  {0x2E80, 2},  {0x302A, 0},  {0x302F, 0},  {0x303E, 2},   {0x303F, 1},
      {0x3040, 2},  {0xA4CF, 2},  {0xA4D0, 1},  {0xAC00, 2},  {0xD7A3, 2},   {0xD7A4, 1},
      {0xF900, 2},  {0xFAFF, 2},  {0xFB1E, 0},  {0xFE00, 0},  {0xFE0F, 0},   {0xFE10, 2},
      {0xFE19, 2},  {0xFE1A, 1},  {0xFE20, 0},  {0xFE23, 0},  {0xFE24, 1},   {0xFE30, 2},
      {0xFE6F, 2},  {0xFEFF, 0},  {0xFF00, 2},  {0xFF60, 2},  {0xFF61, 1},   {0xFFE0, 2},
      {0xFFE6, 2},  {0xFFE7, 1},  {0xFFF9, 0},  {0xFFFB, 0},  {0xFFFC, 1},   {0x1D167, 0},
      {0x1D1AD, 0}, {0x1D244, 0}, {0x1D245, 1}, {0x20000, 2}, {0x2FFFD, 2},  {0x2FFFE, 1},
      {0x30000, 2}, {0x3FFFD, 2}, {0x3FFFE, 1}, {0xE0001, 0}, {0xE0002, 1},  {0xE0020, 0},
      {0xE007F, 0}, {0xE0100, 0}, {0xE01EF, 0}, {0xE01F0, 1}, {0x10FFFF, 1},
  };
  for (const auto& c : cases) {
    // Hexadecimal output lets a failing row be found in the table, for example as U+fe10.
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<unsigned>(c.c));
    EXPECT_EQ(code_point_width(c.c), c.expected);
  }
}

}  // namespace
}  // namespace cli::terminal
