// Option tables for Boost.Program_options with our own help layout.
//
// An options_description keeps Boost's description (which the parser uses)
// and, beside it, its own ordered entries, which it prints as a table whose
// first column is exactly as wide as its widest entry. Printing throws
// boost::program_options::error when a description paragraph holds more
// than one tab.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <fmt/ostream.h>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/shared_ptr.hpp>

namespace core::program_options {

/// One help-table entry: the parser's option and the names as shown.
class option_description {
 public:
  option_description(const char* names, const boost::program_options::value_semantic* semantic,
                     const char* description);

  /// "-h [ --help ]", "--location", or "-h".
  [[nodiscard]] std::string format_name() const;
  /// The value's name ("arg") when the option takes a token, else "".
  [[nodiscard]] std::string format_parameter() const;
  [[nodiscard]] const std::string& description() const { return option_->description(); }
  [[nodiscard]] const boost::shared_ptr<boost::program_options::option_description>& option()
      const {
    return option_;
  }

 private:
  boost::shared_ptr<boost::program_options::option_description> option_;
  std::string short_name_;
  std::vector<std::string> long_names_;
};

/// The help table and the parser's description together.
class options_description {
 public:
  /// A negative line length means no wrapping at all.
  options_description(const std::string& caption, int line_length);

  /// Adds options: (names, description) for a flag without value,
  /// (names, semantic, description) or (names, semantic).
  class builder {
   public:
    explicit builder(options_description& owner) : owner_(owner) {}
    builder& operator()(const char* names, const char* description);
    builder& operator()(const char* names, const boost::program_options::value_semantic* semantic,
                        const char* description);
    builder& operator()(const char* names, const boost::program_options::value_semantic* semantic);

   private:
    options_description& owner_;
  };

  builder add_options() { return builder(*this); }

  /// The description to hand to the parser.
  [[nodiscard]] const boost::program_options::options_description& parser_description() const {
    return parser_;
  }
  [[nodiscard]] const std::vector<option_description>& entries() const { return entries_; }

  /// Prints the help table.
  friend std::ostream& operator<<(std::ostream& out, const options_description& table);

 private:
  void add(option_description entry);

  boost::program_options::options_description parser_;
  std::string caption_;
  int line_length_;
  std::vector<option_description> entries_;
};

/// Writes one paragraph laid out as Boost.Program_options does: `indent`
/// spaces before continuation lines, cut at `line_length` columns. With no
/// room after the indent the paragraph is written uncut.
void format_paragraph(std::ostream& out, std::string paragraph, unsigned indent,
                      unsigned line_length);

/// Writes a description: its "\n"-separated paragraphs, each continued
/// below column `indent`.
void format_description(std::ostream& out, const std::string& description, unsigned indent,
                        unsigned line_length);

}  // namespace core::program_options

template <>
struct fmt::formatter<core::program_options::options_description> : fmt::ostream_formatter {};
