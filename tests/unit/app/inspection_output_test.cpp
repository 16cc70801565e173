/*
 * Checks how cli::printable escapes names for display and how cli::put_text stores them in JSON.
 */
#include "app/inspection_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A backslash in the name is doubled so that a name spelling out \x0a cannot be confused with one
// that holds a line feed.
TEST(printable, shows_every_name_on_one_line_of_its_own) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"bin/velqor", "bin/velqor"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\\b", "a\\\\b"},
      {"line\nnext\r\t", "line\\x0anext\\x0d\\x09"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      // C1 controls act on terminals too.
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      // Bytes of no valid sequence: lone, cut short, overlong, a surrogate.
      {"\xff\xfe", "\\xff\\xfe"},
      {"ab\xe2\x82", "ab\\xe2\\x82"},
      {"\xc0\x80", "\\xc0\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::printable(c.text), c.expected);
  }
}

TEST(put_text, names_that_are_not_utf8_go_as_hex) {
  nlohmann::ordered_json object;
  cli::put_text(object, "path", "bin/velqor");
  // One bad byte turns the whole value into hex under a key with _hex added: a, 0xff and the line
  // feed become 61, ff and 0a.
  cli::put_text(object, "target", "a\xff\n");
  EXPECT_EQ(object.dump(), R"({"path":"bin/velqor","target_hex":"61ff0a"})");
}

}  // namespace
