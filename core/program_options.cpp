/*
 * Wraps Boost.Program_options descriptions to print the help table with its own layout. The
 * builder turns its arguments into an option_description, which splits the names itself and is
 * registered twice: with the Boost parser and in the list kept for printing. Printing measures the
 * first columns of the whole list, then writes one entry after another, the description going
 * through format_description and format_paragraph, which cut it to the line length and align it
 * after the widest first column.
 */
#include "core/program_options.h"

#include <algorithm>
#include <boost/program_options/errors.hpp>

namespace core::program_options {

namespace po = boost::program_options;

namespace {

void write_spaces(std::ostream& out, std::size_t count) {
  for (; count > 0; --count) out.put(' ');
}

// Always yields at least one piece, even for an empty string, so the constructor may call front()
// and back() freely. "help,h" gives "help" and "h"; ",h" gives "" and "h".
std::vector<std::string> split_names(const std::string& names) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = names.find(',', start);
    // Without a further comma the count comes from npos and is larger than what is left, so substr
    // stops at the end of the string.
    pieces.push_back(names.substr(start, comma - start));
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

std::string first_column(const option_description& entry) {
  std::string column = "  " + entry.format_name() + " ";
  const std::string parameter = entry.format_parameter();
  if (!parameter.empty()) column += parameter + " ";
  return column;
}

}  // namespace

option_description::option_description(const char* names, const po::value_semantic* semantic,
                                       const char* description)
    : option_(new po::option_description(names, semantic, description)),
      long_names_(split_names(names)) {
  // The last piece is a short name only if it is one character and follows a comma: "help,h"
  // prints as "-h [ --help ]", while a lone "h" stays a long name and prints as "--h".
  if (long_names_.size() > 1 && long_names_.back().size() == 1) {
    short_name_ = "-" + long_names_.back();
    long_names_.pop_back();
    // ",h" leaves one empty long name; dropping it makes format_name print "-h" alone.
    if (long_names_.size() == 1 && long_names_.front().empty()) long_names_.clear();
  }
}

std::string option_description::format_name() const {
  std::string long_part;
  for (const auto& name : long_names_) {
    if (!long_part.empty()) long_part += ", ";
    long_part += "--" + name;
  }
  if (short_name_.empty()) return long_part;
  if (long_names_.empty()) return short_name_;
  return short_name_ + " [ " + long_part + " ]";
}

std::string option_description::format_parameter() const {
  const auto& semantic = option_->semantic();
  // An option that takes no token, such as a flag, shows no parameter in the first column.
  if (semantic->max_tokens() == 0) return {};
  return semantic->name();
}

options_description::options_description(const std::string& caption, int line_length)
    : parser_(caption, static_cast<unsigned>(line_length), 40u),
      caption_(caption),
      line_length_(line_length) {}

void options_description::add(option_description entry) {
  // The parser must get the option before the entry is moved into the list.
  parser_.add(entry.option());
  entries_.push_back(std::move(entry));
}

options_description::builder& options_description::builder::operator()(const char* names,
                                                                       const char* description) {
  // A flag: a value that takes no token, as Boost's own builder makes it.
  owner_.add(option_description(names, new po::untyped_value(true), description));
  return *this;
}

options_description::builder& options_description::builder::operator()(
    const char* names, const po::value_semantic* semantic, const char* description) {
  owner_.add(option_description(names, semantic, description));
  return *this;
}

options_description::builder& options_description::builder::operator()(
    const char* names, const po::value_semantic* semantic) {
  owner_.add(option_description(names, semantic, ""));
  return *this;
}

void format_paragraph(std::ostream& out, std::string paragraph, unsigned indent,
                      unsigned line_length) {
  // From here on the width counts only the characters after the indent.
  unsigned width = line_length - indent;

  std::string::size_type tab_indent = paragraph.find('\t');
  if (tab_indent == std::string::npos) {
    tab_indent = 0;
  } else {
    if (std::count(paragraph.begin(), paragraph.end(), '\t') > 1) {
      throw po::error("Only one tab per paragraph is allowed in the options description");
    }
    // The tab is only a marker. Its position becomes the extra indent of the lines after the
    // first: "ab:\tcd" prints as "ab:cd" and indents later lines by 3 more.
    paragraph.erase(tab_indent, 1);
    // A tab at or past the width would leave no room on later lines, so it is ignored; this also
    // keeps the subtraction from width below from reaching zero.
    if (tab_indent >= width) tab_indent = 0;
  }

  // No room after the indent (a line length of 0, or one that the indent
  // fills) leaves nothing to lay out: cutting into lines of no width would
  // never end.
  if (paragraph.size() < width || width == 0) {
    out << paragraph;
    return;
  }

  const std::size_t end = paragraph.size();
  std::size_t line_begin = 0;
  bool first_line = true;
  while (line_begin < end) {
    if (!first_line && paragraph[line_begin] == ' ' && line_begin + 1 < end &&
        paragraph[line_begin + 1] != ' ') {
      ++line_begin;  // a single space at a cut belongs to neither line
    }
    // At least one character is taken, because line_begin is below end and width is not zero; that
    // guarantees progress and makes the access to line_end - 1 valid.
    std::size_t line_end = line_begin + std::min<std::size_t>(end - line_begin, width);
    if (paragraph[line_end - 1] != ' ' && line_end < end && paragraph[line_end] != ' ') {
      // Do not split a word when the last space is close enough.
      const auto space = paragraph.rfind(' ', line_end - 1);
      // The cut moves back to the space only if fewer than half a line's characters move down.
      // With a width of 40, a word part of 19 characters moves to the next line, while one of 20
      // is split in place.
      if (space != std::string::npos && space > line_begin && line_end - (space + 1) < width / 2) {
        line_end = space + 1;
      }
    }
    out.write(paragraph.data() + line_begin, static_cast<std::streamsize>(line_end - line_begin));
    if (first_line) {
      // Done once, after the first line is written, so that the tab indent applies to the
      // remaining lines alone.
      indent += static_cast<unsigned>(tab_indent);
      width -= static_cast<unsigned>(tab_indent);
      first_line = false;
    }
    if (line_end != end) {
      out.put('\n');
      write_spaces(out, indent);
    }
    line_begin = line_end;
  }
}

// Each newline in the description starts a new paragraph, which may have its own tab and begins
// again at the plain indent.
void format_description(std::ostream& out, const std::string& description, unsigned indent,
                        unsigned line_length) {
  std::string::size_type start = 0;
  for (;;) {
    const auto newline = description.find('\n', start);
    format_paragraph(out, description.substr(start, newline - start), indent, line_length);
    if (newline == std::string::npos) return;
    out.put('\n');
    write_spaces(out, indent);
    start = newline + 1;
  }
}

std::ostream& operator<<(std::ostream& out, const options_description& table) {
  if (!table.caption_.empty()) out << table.caption_ << ":\n";

  // The widest first column must be known before the first row is written, as it sets the indent
  // of all descriptions.
  std::size_t width = 0;
  for (const auto& entry : table.entries_) width = std::max(width, first_column(entry).size());

  const auto line_length = static_cast<unsigned>(table.line_length_);
  for (const auto& entry : table.entries_) {
    const std::string column = first_column(entry);
    out << column;
    // Cannot wrap below zero: width is the maximum over these same columns.
    write_spaces(out, width - column.size());
    format_description(out, entry.description(), static_cast<unsigned>(width), line_length);
    out << '\n';
  }
  return out;
}

}  // namespace core::program_options
