/*
 * Checks the INFO parser at three levels: whole texts parsed from memory, the helpers that read
 * escapes, quoted strings and words, and files read through the public entry point. The in-memory
 * tests run tables of cases through parse_text and compare either a dump of the tree or the text
 * of the error. One table of valid documents is also fed to Boost's reader, so an entry added
 * there must be accepted by both parsers. The file tests depend on the process's current
 * directory, which the fixture saves before each test and restores after it.
 */
#include "core/property_tree/info_parser.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/property_tree/info_parser.hpp>

#include "core/property_tree/detail/info_parser_reader.h"
#include "support/test_support.h"

namespace {

using boost::property_tree::ptree;
using boost::property_tree::info_parser::info_parser_error;
using namespace std::string_literals;

/// A compact rendering of a tree: key[data] with children in braces,
/// siblings separated by a space.
std::string dump(const ptree& tree) {
  // Children come out in tree order, so the order of siblings is tested too. The data of `tree`
  // itself is not shown, only that of its descendants.
  std::string out;
  for (const auto& [key, child] : tree) {
    if (!out.empty()) out += ' ';
    out += key + "[" + child.data() + "]";
    // An entry with an empty pair of braces and one without braces look the same here, since both
    // have no children.
    if (!child.empty()) out += "{" + dump(child) + "}";
  }
  return out;
}

/// Parses `text` from memory, without any file.
ptree parse_text(const std::string& text) {
  ptree tree;
  // Errors name "config.info", the fourth argument; the buffer's own name "text" does not appear
  // in the expected messages.
  core::property_tree::detail::read_info("", core::memory_buffer_ref(text, "text"), tree,
                                         "config.info", 0);
  return tree;
}

/// The what() text of the info_parser_error that parsing `text` raises.
std::string parse_error(const std::string& text) {
  // Only the parser's own error type is turned into text; any other exception leaves the function
  // and fails the test.
  try {
    parse_text(text);
  } catch (const info_parser_error& e) {
    return e.what();
  }
  return "no error";
}

// `text` is the input and `tree` is what dump() must give for it.
struct document_case {
  std::string text;
  std::string tree;
};

// Two words on one line pair up as key and data, so "a 1 b 2" gives two entries, while a line end
// after "a" leaves its data empty. Braces count only at the start of a word: "a{ x}" is the key a{
// with the data x}. A backslash after a quoted string joins the next quoted string to it, across
// comments and empty lines. The literals starting with \xEF are split before the a, which the hex
// escape would otherwise take as another digit.
const document_case valid_documents[] = {
    {"", ""},
    {"a 1 b 2", "a[1] b[2]"},
    {"a", "a[]"},
    {"a\nb 1", "a[] b[1]"},
    {"a\n{\n  c 1\n}", "a[]{c[1]}"},
    {"a { c 1 } d 2", "a[]{c[1]} d[2]"},
    {"a v\n{\nc 1\n}", "a[v]{c[1]}"},
    {"a 1\na 2\na 3", "a[1] a[2] a[3]"},
    {"\"a b\" \"c d\"", "a b[c d]"},
    {"\"\" x", "[x]"},
    {"a \"\"", "a[]"},
    {"\t a\t1 ; comment", "a[1]"},
    {"; comment only\n\n   \n\t\na 1", "a[1]"},
    {"a{ x}", "a{[x}]"},
    {"k \"a\" \\\n\"b\"", "k[ab]"},
    {"k \"a\" \\ ; why\n ; skipped\n\n\"b\" \\\n\"c\"", "k[abc]"},
    {"k \"tab\\there\" w\\\\x \"q\\\"q\"", "k[tab\there] w\\x[q\"q]"},
    {"k \"\\a\\b\\f\\n\\r\\v\\'\"", "k[\a\b\f\n\r\v']"},
    {"k \"\\0\"", "k["s + '\0' + "]"},
    {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80",
     "gr\xC3\xBC\xC3\x9F[\xE2\x82\xAC\xF0\x9F\x98\x80]"},
    {"\xEF\xBB\xBF"
     "a 1",
     "\xEF\xBB\xBF"
     "a[1]"},
    {"a 1\nb 2\n", "a[1] b[2]"},
    {"a 1\r\nb 2\r\n", "a[1] b[2]"},
    {"a\r\n{\r\nc 1\r\n}\r\n", "a[]{c[1]}"},
    {"a 1\rb 2\r", "a[1] b[2]"},
};

TEST(info_parser, reads_valid_documents) {
  for (const auto& c : valid_documents) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump(parse_text(c.text)), c.tree);
  }
}

// Boost's own INFO reader is the reference for the syntax: on documents that
// both accept, the trees must be the same.
TEST(info_parser, builds_the_trees_of_the_reference_reader) {
  for (const auto& c : valid_documents) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    ptree expected;
    boost::property_tree::read_info(in, expected);
    // The dumps are compared first because they read well in a failure; the equality below also
    // covers the data of the root, which dump() leaves out.
    EXPECT_EQ(dump(parse_text(c.text)), dump(expected));
    EXPECT_TRUE(parse_text(c.text) == expected);
  }
}

TEST(info_parser, reports_errors_with_line) {
  const struct {
    std::string text;
    std::string what;
  } cases[] = {
      {"# comment", "config.info(1): unknown directive"},
      {"#", "config.info(1): unknown directive"},
      {"a 1\n#includes \"x\"", "config.info(2): unknown directive"},
      {"#include x", "config.info(1): expected \""},
      {"{", "config.info(1): unexpected {"},
      {"a { } {", "config.info(1): unexpected {"},
      {"a 1\n}", "config.info(2): unmatched }"},
      {"a\n{\nb 1\n", "config.info(3): unmatched {"},
      {"a \"x\" \\\nb", "config.info(2): expected \" after \\ in previous line"},
      {"a \"x\" \\\n{", "config.info(2): expected \" after \\ in previous line"},
      {"a \"x", "config.info(1): unexpected end of line"},
      {"a \"x\\\"", "config.info(1): unexpected end of line"},
      {"\"a\" \\", "config.info(1): unexpected \\"},
      {"#include \"f\" \\", "config.info(1): unexpected \\"},
      {"a \"x\" \\ b", "config.info(1): expected end of line after \\"},
      {"a \"\\x41\"", "config.info(1): unknown escape sequence"},
      {"a\\q 1", "config.info(1): unknown escape sequence"},
      {"a b\\", "config.info(1): character expected after backslash"},
      {"a b\\;c", "config.info(1): character expected after backslash"},
      // Line ends: LF, CR and CR LF each end one line; empty lines count.
      {"a 1\n\n\n}", "config.info(4): unmatched }"},
      {"a 1\r\n\r\n}", "config.info(3): unmatched }"},
      {"a 1\r\r}", "config.info(3): unmatched }"},
      {"a 1\n\r}", "config.info(3): unmatched }"},
      {"a 1\r\nb \"x\" \\\r\nc", "config.info(3): expected \" after \\ in previous line"},
      // Malformed UTF-8, reported with the line from its first non-blank.
      {"  a \xC0\x80 b", "config.info(1): invalid UTF-8 document: a \xC0\x80 b"},
      {"a 1\nb \xED\xA0\x80", "config.info(2): invalid UTF-8 document: b \xED\xA0\x80"},
      {"b \xF4\x90\x80\x80", "config.info(1): invalid UTF-8 document: b \xF4\x90\x80\x80"},
      {"b \xE2\x82\nc 1", "config.info(1): invalid UTF-8 document: b \xE2\x82"},
      {"b \xF0\x9F\x98", "config.info(1): invalid UTF-8 document: b \xF0\x9F\x98"},
      {"b \x80", "config.info(1): invalid UTF-8 document: b \x80"},
      {"b \xF5\x80\x80\x80", "config.info(1): invalid UTF-8 document: b \xF5\x80\x80\x80"},
      {"b \xE0\x9F\xBF", "config.info(1): invalid UTF-8 document: b \xE0\x9F\xBF"},
      {"b \xF0\x8F\xBF\xBF", "config.info(1): invalid UTF-8 document: b \xF0\x8F\xBF\xBF"},
      {"; \xFF in a comment", "config.info(1): invalid UTF-8 document: ; \xFF in a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.what);
  }
}

TEST(info_parser, rejects_nul_bytes_keeping_them_in_the_message) {
  try {
    // The s suffix keeps the raw zero byte before d; without it the text would end there. The \\0
    // inside the quotes is an ordinary escape and not the cause of the error.
    parse_text("a 1\nb \"x\\0\" c\0d"s);
    FAIL() << "no error";
  } catch (const info_parser_error& e) {
    // message() returns a std::string, so the bytes after the zero can be compared; what() is a C
    // string and would stop at it.
    EXPECT_EQ(e.message(), "invalid UTF-8 document: b \"x\\0\" c\0d"s);
    EXPECT_EQ(e.filename(), "config.info");
    EXPECT_EQ(e.line(), 2u);
  }
}

TEST(info_parser_helpers, expand_escapes) {
  const struct {
    std::string text;
    std::string expanded;  // or the error message
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {R"(\"\'\\\0\a\b\f\n\r\t\v)", "\"'\\\0\a\b\f\n\r\t\v"s},
      {"\xE2\x82\xAC\\n", "\xE2\x82\xAC\n"},
      {R"(\x41)", "unknown escape sequence"},
      {"\\\xC3\xA9", "unknown escape sequence"},
      {"a\\", "character expected after backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string result;
    try {
      result =
          core::property_tree::detail::expand_escapes(c.text.data(), c.text.data() + c.text.size());
    } catch (const info_parser_error& e) {
      // The helper gets only a range of characters and knows no line, so its errors carry 0.
      // Errors from a whole document carry the real line, as reports_errors_with_line shows.
      EXPECT_EQ(e.line(), 0u);
      result = e.message();
    }
    EXPECT_EQ(result, c.expanded);
  }
}

TEST(info_parser_helpers, expand_escapes_stays_inside_a_cut_sequence) {
  const std::string text = "a\xE2\x82";
  // The range ends after \xE2 although that byte announces a longer sequence. Following the
  // announced length would also copy \x82, which lies outside the range.
  EXPECT_EQ(core::property_tree::detail::expand_escapes(text.data(), text.data() + 2), "a\xE2");
  const std::string escaped = "\\n\xF0";
  EXPECT_EQ(
      core::property_tree::detail::expand_escapes(escaped.data(), escaped.data() + escaped.size()),
      "\n\xF0");
}

// Where a string is read, the flag starts with the opposite of the expected value, so a missing
// write shows. The cursor ends up past the blanks after the string, which is why the first case
// leaves "c" and not "  c".
TEST(info_parser_helpers, read_string_continuation_flag_and_cursor) {
  const struct {
    std::string line;
    bool initial_flag;
    std::string value;
    bool flag;
    std::string rest;
  } cases[] = {
      {"  \"a b\"  c", true, "a b", false, "c"},
      {"\"a\" \\", false, "a", true, ""},
      {"\"a\"\\ ; note", false, "a", true, ""},
      {"   ", true, "", true, ""},  // nothing to read: the flag is not touched
      {"\"\"", true, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const char* cursor = c.line.data();
    bool flag = c.initial_flag;
    EXPECT_EQ(
        core::property_tree::detail::read_string(cursor, c.line.data() + c.line.size(), &flag),
        c.value);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(std::string(cursor, c.line.data() + c.line.size()), c.rest);
  }
}

// Leading blanks are skipped, but the blank or semicolon that ends the word stays for the caller.
// Braces and quotes inside a word are plain characters. In "w\\tx\tz" the escaped tab becomes part
// of the word and the real tab ends it.
TEST(info_parser_helpers, read_word_ends_at_blank_or_comment_only) {
  const struct {
    std::string line;
    std::string word;
    std::string rest;
  } cases[] = {
      {"  a{b}\"c\" d", "a{b}\"c\"", " d"},
      {"x};c", "x}", ";c"},
      {"w\\tx\tz", "w\tx", "\tz"},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const char* cursor = c.line.data();
    EXPECT_EQ(core::property_tree::detail::read_word(cursor, c.line.data() + c.line.size()),
              c.word);
    EXPECT_EQ(std::string(cursor, c.line.data() + c.line.size()), c.rest);
  }
}

/// Files in a temporary directory, read through the public entry point.
class info_parser_file : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // Saved before the test body runs, because several tests change the directory.
    initial_directory_ = std::filesystem::current_path();
  }
  void TearDown() override {
    // Moves out of root_ before the base class tears down. The current directory belongs to the
    // whole process, so one left behind would change how later tests resolve relative paths.
    std::filesystem::current_path(initial_directory_);
    temp_dir_test::TearDown();
  }

  void write(const std::string& name, const std::string& text) {
    // Lets a test name files in nested directories; directories that exist already are left alone.
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    test_support::write_file(path(name), text);
  }

  ptree read(const std::string& name) {
    ptree tree;
    // Messages get only the last part of the name, so an error in "dir/config.info" is reported as
    // "config.info".
    core::property_tree::read_info(path(name), std::filesystem::path(name).filename(), tree);
    return tree;
  }

  std::string read_error(const std::string& name) {
    try {
      // A std::system_error is not caught here, so a missing directory needs a test with its own
      // handler.
      read(name);
    } catch (const info_parser_error& e) {
      return e.what();
    }
    return "no error";
  }

  std::filesystem::path initial_directory_;
};

TEST_F(info_parser_file, includes_land_in_the_current_subtree) {
  write("dir/config.info", "a 1\nb\n{\n  #include \"sub/inner.info\"\n  c 3\n}\nd 4");
  write("dir/sub/inner.info", "x 1\n#include \"../sibling.info\"\n");
  write("dir/sibling.info", "y 2\n#include \"" + path("abs.info") + "\"\n");
  write("abs.info", "z { q 5 }");
  EXPECT_EQ(dump(read("dir/config.info")), "a[1] b[]{x[1] y[2] z[]{q[5]} c[3]} d[4]");
}

TEST_F(info_parser_file, resolves_includes_against_the_including_file_not_the_caller) {
  write("dir/config.info", "#include \"inner.info\"");
  write("dir/inner.info", "right 1");
  // A decoy with the same name in the caller's directory; the dump would show "wrong" if the
  // include were looked up there.
  write("inner.info", "wrong 1");
  std::filesystem::current_path(root_);
  ptree tree;
  core::property_tree::read_info("dir/config.info", "config.info", tree);
  EXPECT_EQ(dump(tree), "right[1]");
  // The comparison is by path text, so root_ must have the form the system reports, without
  // symbolic links.
  EXPECT_EQ(std::filesystem::current_path(), root_);
}

// Braces must balance within each file: an included file can neither close a brace of the
// including file nor leave one open for it to close. Such errors carry the name as written in the
// directive and a line of the included file. A bare #include counts as an empty name, so its
// message ends in a blank, and not even a comment may follow the name.
TEST_F(info_parser_file, include_errors) {
  const struct {
    std::string config;
    std::string inner;
    std::string what;
  } cases[] = {
      {"a 1\n#include \"missing.info\"", "",
       "config.info(2): cannot open include file missing.info"},
      {"#include", "", "config.info(1): cannot open include file "},
      {"#include \"sub/inner.info\" ; note", "k 1", "config.info(1): expected end of line"},
      {"a\n{\n#include \"sub/inner.info\"\n}", "k 1\n\n}", "sub/inner.info(3): unmatched }"},
      {"#include \"sub/inner.info\"\n}", "k\n{", "sub/inner.info(2): unmatched {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write("config.info", c.config);
    write("sub/inner.info", c.inner);
    EXPECT_EQ(read_error("config.info"), c.what);
  }
}

TEST_F(info_parser_file, a_self_include_fails_at_the_depth_limit) {
  write("config.info", "top 1\n#include \"loop.info\"");
  write("loop.info", "k 1\n#include \"loop.info\"");
  // The error names the file and line of the directive that went too deep, not the file first
  // asked for.
  EXPECT_EQ(read_error("config.info"),
            "loop.info(2): include depth too large, probably recursive include");
}

TEST_F(info_parser_file, includes_up_to_depth_100_may_include_once_more) {
  // f0 is the file asked for (depth 0); fN is included at depth N.
  const int deepest = core::property_tree::detail::max_include_depth + 1;
  // Appending, not "f" + std::to_string(i): with that, g++ 12 -O2 warns
  // about an impossible overlap (-Wrestrict) inside std::string.
  const auto name = [](int i) { return std::string("f").append(std::to_string(i)); };
  for (int i = 0; i < deepest; ++i) write(name(i), "#include \"" + name(i + 1) + "\"");
  write(name(deepest), "leaf 1");
  EXPECT_EQ(dump(read("f0")), "leaf[1]");

  write(name(deepest), "leaf 1\n#include \"f0\"");
  // f0 exists, so only the depth can make this include fail. The name f101 is written out and must
  // change along with max_include_depth.
  EXPECT_EQ(read_error("f0"), "f101(2): include depth too large, probably recursive include");
}

TEST_F(info_parser_file, missing_file) {
  // No line number follows the name, because the failure comes before any line is read.
  EXPECT_EQ(read_error("config.info"),
            "config.info: cannot open file for reading: No such file or directory");
}

// The reader enters the file's directory before it opens the file, so this failure comes from the
// directory change and is not an info_parser_error.
TEST_F(info_parser_file, missing_directory_is_a_system_error) {
  ptree tree;
  try {
    core::property_tree::read_info(path("no/config.info"), "config.info", tree);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "Failed to set current path: No such file or directory");
  }
}

// Both bad files hold a valid "fresh 1" before the error. A parser that wrote straight into the
// caller's tree would leave that key behind, or lose old.key.
TEST_F(info_parser_file, failures_leave_tree_and_directory_as_they_were) {
  write("bad.info", "fresh 1\n}");
  write("badinclude.info", "fresh 1\n#include \"nothing\"");
  ptree tree;
  tree.put("old.key", "value");
  const ptree before = tree;
  std::filesystem::current_path(root_);
  for (const std::string name : {"bad.info", "badinclude.info", "missing.info"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(core::property_tree::read_info(path(name), name, tree), info_parser_error);
    EXPECT_TRUE(tree == before);
    EXPECT_EQ(std::filesystem::current_path(), root_);
  }
}

TEST_F(info_parser_file, success_restores_the_directory) {
  write("dir/config.info", "a 1");
  std::filesystem::current_path(root_);
  ptree tree;
  // Old content must be replaced on success, not merged: the dump below shows only the new key.
  tree.put("old", "value");
  core::property_tree::read_info(path("dir/config.info"), "config.info", tree);
  EXPECT_EQ(dump(tree), "a[1]");
  EXPECT_EQ(std::filesystem::current_path(), root_);
}

// Large files are mapped without a terminator: the parser must stop at the
// last byte even when it ends a page and the line has no line end.
TEST_F(info_parser_file, large_file_ending_on_a_page_boundary) {
  const std::size_t size = 4 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string text;
  int keys = 0;
  while (text.size() + 16 < size) text += "key" + std::to_string(keys++) + " value\n";
  text += "last ";
  // Fills the text up to exactly four pages. With 4 KiB pages the loop stops at 16376 bytes after
  // 1249 lines, "last " makes 16381, and three v remain to reach 16384.
  text += std::string(size - text.size(), 'v');
  ASSERT_EQ(text.size(), size);
  write("big.info", text);

  const ptree tree = read("big.info");
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(keys) + 1);
  EXPECT_EQ(tree.back().first, "last");
  // The last blank is the one after "last", so the rest of the text is the value. A byte lost or
  // read past the end would change its length.
  EXPECT_EQ(tree.back().second.data(), std::string(size - text.rfind(' ') - 1, 'v'));
}

}  // namespace
