// The pieces of the INFO reader: the per-file parser and the helpers that
// read one token from a line.
//
// The helpers work on one line, [cursor, end) with `end` at the line end,
// and advance `cursor` past what they read. They throw info_parser_error
// without file name and line (line 0); the per-file parser fills in both.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "core/memory_buffer.h"
#include "core/twine.h"

namespace core::property_tree::detail {

/// Files included deeper than this (the top file being depth 0) are taken
/// for a recursive include.
inline constexpr int max_include_depth = 100;

/// Parses the INFO text `text` into `tree`, appending after what it holds.
/// `path` only serves to resolve relative include names; messages name the
/// text `error_name` with its line number. `include_depth` is 0 for the file
/// that the caller asked for. Throws info_parser_error.
void read_info(const twine& path, memory_buffer_ref text, boost::property_tree::ptree& tree,
               const std::string& error_name, int include_depth);

/// Reads a double-quoted string after optional blanks, escapes expanded; an
/// empty string when only blanks are left. With `continuation`, a backslash
/// after the closing quote (then only blanks or a ';' comment) sets it and
/// anything else clears it; without, such a backslash is an error.
std::string read_string(const char*& cursor, const char* end, bool* continuation);

/// Reads an unquoted word after optional blanks, up to the next blank, ';'
/// or the line end, escapes expanded.
std::string read_word(const char*& cursor, const char* end);

/// [begin, end) with backslash escapes turned into the characters they stand
/// for; multi-byte UTF-8 sequences are copied whole.
std::string expand_escapes(const char* begin, const char* end);

}  // namespace core::property_tree::detail
