#include "core/program_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

namespace po = boost::program_options;

std::string paragraph(const std::string& text, unsigned indent, unsigned line_length) {
  std::ostringstream out;
  core::program_options::format_paragraph(out, text, indent, line_length);
  return out.str();
}

TEST(program_options, paragraph_layout_at_finite_line_lengths) {
  struct row {
    const char* text;
    unsigned indent, line_length;
    const char* expected;
  };
  const std::string long_text(300, 'x');
  const row rows[] = {
      // Shorter than the available width: written as it is.
      {"abc", 2, 10, "abc"},
      // A cut that falls on a space keeps the space on the first line.
      {"aaaa bbbb cccc", 0, 10, "aaaa bbbb \ncccc"},
      // A cut inside a word moves back to a near space.
      {"aaaaaa bbbbbb", 0, 10, "aaaaaa \nbbbbbb"},
      // ...but not to a space more than half the width back.
      {"a bbbbbbbbbbbb", 0, 10, "a bbbbbbbb\nbbbb"},
      // A single space at the start of a continuation line is dropped...
      {"aaaaaaaaaa bbb", 3, 13, "aaaaaaaaaa\n   bbb"},
      // ...two are kept.
      {"aaaaaaaaaa  bb", 0, 10, "aaaaaaaaaa\n  bb"},
      // A tab sets the indent of continuation lines and narrows them.
      {"ab\tcdef ghij klmn", 2, 12, "abcdef \n    ghij \n    klmn"},
      // A tab at or beyond the available width is ignored.
      {"abcdefghijkl\tmn", 0, 10, "abcdefghij\nklmn"},
      // An unlimited line length never cuts.
      {long_text.c_str(), 23, static_cast<unsigned>(-1), nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string expected = r.expected ? r.expected : r.text;
    EXPECT_EQ(paragraph(r.text, r.indent, r.line_length), expected);
  }
}

TEST(program_options, paragraph_layout_ends_for_every_width) {
  const std::string text = "ab\tcd efghij klm  nopqrstuvwxyz 0 123456789 abc";
  for (unsigned line_length = 0; line_length <= 50; ++line_length) {
    for (const unsigned indent : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE("line length " + std::to_string(line_length) + ", indent " +
                   std::to_string(indent));
      const std::string laid_out = paragraph(text, indent, line_length);
      // With room after the indent each line keeps within the line length;
      // without room the paragraph stays whole.
      std::istringstream lines(laid_out);
      std::string line;
      while (std::getline(lines, line)) {
        if (line_length > indent) {
          EXPECT_LE(line.size(), line_length) << line;
        }
      }
    }
  }
  EXPECT_EQ(paragraph("abc def", 0, 0), "abc def");
  EXPECT_EQ(paragraph("abc def", 4, 4), "abc def");
}

TEST(program_options, two_tabs_in_one_paragraph_are_refused) {
  try {
    paragraph("a\tb\tc", 0, 80);
    FAIL() << "expected an error";
  } catch (const po::error& e) {
    EXPECT_STREQ(e.what(), "Only one tab per paragraph is allowed in the options description");
  }
  // One tab in each of two paragraphs is fine.
  std::ostringstream out;
  core::program_options::format_description(out, "a\tb\nc\td", 4, 80);
  EXPECT_EQ(out.str(), "ab\n    cd");
}

TEST(program_options, table_column_is_as_wide_as_its_widest_entry) {
  std::string value;
  bool flag = false;
  core::program_options::options_description table("Options", -1);
  table.add_options()("help,h", "Show help.")(",q", "Quiet.")("name", po::value(&value),
                                                              "A name.\nSecond paragraph.")(
      "switch", po::bool_switch(&flag), "")("alias,other", po::value(&value));
  std::ostringstream out;
  out << table;
  EXPECT_EQ(out.str(),
            "Options:\n"
            "  -h [ --help ]        Show help.\n"
            "  -q                   Quiet.\n"
            "  --name arg           A name.\n"
            "                       Second paragraph.\n"
            "  --switch             \n"
            "  --alias, --other arg \n");
}

TEST(program_options, no_caption_no_caption_line) {
  core::program_options::options_description table("", 80);
  table.add_options()("x", "X.");
  std::ostringstream out;
  out << table;
  EXPECT_EQ(out.str(), "  --x X.\n");
}

}  // namespace
