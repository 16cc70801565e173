/*
 * Parses the INFO format line by line into a property tree. file_parser cuts the text into lines,
 * passes directives to an include, which runs a new parser on the other file, and feeds the
 * remaining tokens to a small state machine. The stage, the last key and the stack of open nodes
 * outlive a line, which is how a brace or a continued string may stand on the next one. Helpers
 * throw errors without a position, and parse adds the file name and line.
 */
#include "core/property_tree/detail/info_parser_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/property_tree/detail/info_parser_error.hpp>

#include "core/fs.h"
#include "core/small_vector.h"
#include "core/utf8.h"

namespace core::property_tree::detail {

namespace {

using boost::property_tree::ptree;
using boost::property_tree::info_parser::info_parser_error;

/// An error whose file and line the per-file parser fills in.
[[noreturn]] void fail(const std::string& message) { throw info_parser_error(message, "", 0); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(const char*& cursor, const char* end) {
  while (cursor != end && is_blank(*cursor)) ++cursor;
}

/// The length of the UTF-8 sequence that `lead` starts (1 for anything that
/// is not a lead byte, so that stray bytes cannot make a caller skip far).
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

/// The end of the line that starts at `p`: the first CR or LF, or `end`.
const char* find_line_end(const char* p, const char* end) {
  // memchr is much faster than a byte loop; CR is rare, so it is looked for
  // only within the line that LF ends.
  const auto* lf =
      static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  // The last line may lack an LF; it then runs to the end of the text.
  if (lf == nullptr) lf = end;
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(lf - p)));
  return cr != nullptr ? cr : lf;
}

/// Where the next line starts after a line end at `p` (CR LF is one end).
const char* skip_line_end(const char* p, const char* end) {
  if (p == end) return p;
  // Taking CR LF as one end keeps the line count right; a lone CR ends a line as well.
  if (*p == '\r' && p + 1 != end && p[1] == '\n') return p + 2;
  return p + 1;
}

// Maps the character after a backslash to what it stands for. No numeric escapes exist: "\0" is
// one NUL, and digits after it are plain text.
char escaped_character(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '\\': return c;
    case '0': return '\0';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: fail("unknown escape sequence");
  }
}

/// The state of parsing one file.
class file_parser {
 public:
  file_parser(const twine& path, ptree& tree, const std::string& error_name, int include_depth)
      : tree_(tree), error_name_(error_name), include_depth_(include_depth) {
    path.to_vector(path_);
  }

  void parse(memory_buffer_ref text) {
    // The root stays at the bottom of the stack: close_brace refuses to pop it, so stack_.back()
    // is valid throughout the parse.
    stack_.push_back(&tree_);
    try {
      const char* p = text.begin();
      const char* const end = text.end();
      while (p != end) {
        const char* line_end = find_line_end(p, end);
        ++line_;
        parse_line(p, line_end);
        p = skip_line_end(line_end, end);
      }
      if (stack_.size() > 1) fail("unmatched {");
    } catch (const info_parser_error& e) {
      // A nonzero line was set by an included file's parser or by include itself, and must not be
      // overwritten with the position of the outer file.
      if (e.line() != 0) throw;
      throw info_parser_error(e.message(), error_name_, line_);
    }
  }

 private:
  // What the next token may be: a key or brace, the value of last_, or a further quoted piece of
  // that value.
  enum class stage { key, value, continuation };

  void parse_line(const char* cursor, const char* end) {
    skip_blanks(cursor, end);
    if (cursor == end) return;
    if (!core::is_valid_utf8({cursor, static_cast<std::size_t>(end - cursor)}))
      fail("invalid UTF-8 document: " + std::string(cursor, end));
    if (*cursor == '#')
      parse_directive(cursor + 1, end);
    else
      parse_tokens(cursor, end);
  }

  void parse_directive(const char* cursor, const char* end) {
    if (read_word(cursor, end) != "include") fail("unknown directive");
    // Ends a file that includes itself, since each nested parser gets a depth one higher.
    if (include_depth_ > max_include_depth)
      fail("include depth too large, probably recursive include");
    // The null pointer makes read_string reject a backslash after the name, so an include cannot
    // continue on the next line.
    const std::string name = read_string(cursor, end, nullptr);
    include(name);
    skip_blanks(cursor, end);
    // Stricter than for ordinary lines: even a ';' comment after the name is an error.
    if (cursor != end) fail("expected end of line");
  }

  void include(const std::string& name) {
    small_vector<char, 128> resolved;
    if (fs::path::is_absolute(name)) {
      resolved.assign(name);
    } else {
      // A relative name is taken from the directory of the including file, so nested includes do
      // not depend on the process's current directory.
      small_vector<char, 128> directory;
      directory.assign(as_string_view(path_));
      fs::path::remove_filename(directory);
      resolved.assign(name);
      fs::make_absolute(directory, resolved);
      fs::path::remove_dots(resolved, true);
    }
    auto buffer = get_file(resolved, fs::of_text, false, false);
    if (!buffer) throw info_parser_error("cannot open include file " + name, error_name_, line_);
    // The content goes into the innermost open node, so an include between braces adds its keys
    // there. The nested parser has its own stack, so braces must match within each file.
    read_info(resolved, memory_buffer_ref(**buffer), *stack_.back(), name, include_depth_ + 1);
  }

  // Each round consumes at least one character, since blanks and ';' are handled before the
  // switch. For "a b { c d }", a is a key, b its value, the brace opens a, c gets d, and the last
  // brace returns to the parent.
  void parse_tokens(const char* cursor, const char* end) {
    for (;;) {
      skip_blanks(cursor, end);
      if (cursor == end || *cursor == ';') break;
      switch (stage_) {
        case stage::key: parse_key(cursor, end); break;
        case stage::value: parse_value(cursor, end); break;
        case stage::continuation: parse_continuation(cursor, end); break;
      }
    }
    // A key alone on its line has an empty value; a continuation and the
    // last key (for a '{' on the next line) carry over.
    if (stage_ == stage::value) stage_ = stage::key;
  }

  void parse_key(const char*& cursor, const char* end) {
    switch (*cursor) {
      case '{':
        // The brace belongs to the key read last, possibly on an earlier line. There is none at
        // the start of a file or directly after another brace.
        if (last_ == nullptr) fail("unexpected {");
        open_brace(cursor);
        break;
      case '}': close_brace(cursor); break;
      case '"': add_child(read_string(cursor, end, nullptr)); break;
      default: add_child(read_word(cursor, end)); break;
    }
  }

  void parse_value(const char*& cursor, const char* end) {
    switch (*cursor) {
      case '{': open_brace(cursor); break;
      // The key read just before keeps its empty value, as in "{ a }".
      case '}': close_brace(cursor); break;
      case '"': {
        bool continuation = false;
        last_->data() = read_string(cursor, end, &continuation);
        stage_ = continuation ? stage::continuation : stage::key;
        break;
      }
      default:
        last_->data() = read_word(cursor, end);
        stage_ = stage::key;
        break;
    }
  }

  void parse_continuation(const char*& cursor, const char* end) {
    if (*cursor != '"') fail("expected \" after \\ in previous line");
    bool continuation = false;
    last_->data() += read_string(cursor, end, &continuation);
    stage_ = continuation ? stage::continuation : stage::key;
  }

  void open_brace(const char*& cursor) {
    ++cursor;
    // last_ is not null here: parse_key checks it, and the value stage is entered only by
    // add_child, which sets it.
    stack_.push_back(last_);
    last_ = nullptr;
    stage_ = stage::key;
  }

  void close_brace(const char*& cursor) {
    ++cursor;
    if (stack_.size() == 1) fail("unmatched }");
    stack_.pop_back();
    last_ = nullptr;
    stage_ = stage::key;
  }

  void add_child(std::string key) {
    // Equal keys are kept as separate children in file order. Adding siblings does not move
    // existing nodes, so the pointers in stack_ and last_ stay valid.
    auto child = stack_.back()->push_back(ptree::value_type(std::move(key), ptree()));
    last_ = &child->second;
    stage_ = stage::value;
  }

  ptree& tree_;
  // A reference: the caller's string must live as long as the parser.
  const std::string& error_name_;
  const int include_depth_;
  small_vector<char, 128> path_;
  small_vector<ptree*, 16> stack_;
  ptree* last_ = nullptr;
  stage stage_ = stage::key;
  unsigned long line_ = 0;
};

}  // namespace

// Adds to the tree without clearing it, which lets an included file extend a node that already has
// children.
void read_info(const twine& path, memory_buffer_ref text, ptree& tree,
               const std::string& error_name, int include_depth) {
  file_parser(path, tree, error_name, include_depth).parse(text);
}

// Reads one quoted string and moves the cursor past it and the blanks after it. A non-null
// continuation allows a trailing backslash and reports whether there was one; with null it is an
// error.
std::string read_string(const char*& cursor, const char* end, bool* continuation) {
  skip_blanks(cursor, end);
  if (cursor == end) return {};
  if (*cursor != '"') fail("expected \"");
  const char* const begin = ++cursor;
  while (cursor != end && *cursor != '"') {
    // An escaped character never closes the string.
    if (*cursor == '\\' && ++cursor == end) break;
    ++cursor;
  }
  if (cursor == end) fail("unexpected end of line");
  // Escapes are expanded only once the closing quote is found, as an expanded \" would look like
  // the end.
  std::string result = expand_escapes(begin, cursor);
  ++cursor;
  skip_blanks(cursor, end);
  if (cursor != end && *cursor == '\\') {
    if (continuation == nullptr) fail("unexpected \\");
    ++cursor;
    skip_blanks(cursor, end);
    // Only blanks or a comment may follow the backslash; setting the cursor to the end skips that
    // comment.
    if (cursor != end && *cursor != ';') fail("expected end of line after \\");
    cursor = end;
    *continuation = true;
  } else if (continuation != nullptr) {
    *continuation = false;
  }
  return result;
}

// Ends at a blank or ';' but not at a brace or quote, so "a{" is one word and a brace needs a
// blank before it. An escaped blank ends the word too, which leaves a lone backslash that
// expand_escapes rejects.
std::string read_word(const char*& cursor, const char* end) {
  skip_blanks(cursor, end);
  const char* const begin = cursor;
  while (cursor != end && !is_blank(*cursor) && *cursor != ';') ++cursor;
  return expand_escapes(begin, cursor);
}

std::string expand_escapes(const char* begin, const char* end) {
  if (begin == end || std::memchr(begin, '\\', static_cast<std::size_t>(end - begin)) == nullptr)
    return std::string(begin, end);
  std::string result;
  result.reserve(static_cast<std::size_t>(end - begin));
  const char* p = begin;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (++p == end) fail("character expected after backslash");
      result.push_back(escaped_character(*p++));
    } else if (c >= 0x80) {
      // Limited to the bytes left, so a sequence cut off by the end of the range is not read past
      // it.
      const std::size_t length =
          std::min<std::size_t>(utf8_sequence_length(c), static_cast<std::size_t>(end - p));
      result.append(p, length);
      p += length;
    } else {
      result.push_back(*p++);
    }
  }
  return result;
}

}  // namespace core::property_tree::detail
