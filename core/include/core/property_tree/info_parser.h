// Reads INFO files (keys, values, brace-delimited subtrees, ';' comments,
// #include) into a Boost property tree.
//
// Every line must be well-formed UTF-8 without NUL bytes. Relative include
// names are resolved against the directory of the including file. Parse
// failures throw boost::property_tree::info_parser::info_parser_error naming
// the file and line; the caller's tree is then left as it was.
//
// The process's current directory is moved to the file's directory while the
// file is read and restored afterwards, whatever happens: do not call this
// while another thread depends on the current directory.
#pragma once

#include <string>

#include <boost/property_tree/detail/info_parser_error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/memory_buffer.h"
#include "core/twine.h"

namespace core::property_tree {

/// Replaces `tree` with the contents of the INFO file `file_name`. Messages
/// name the file as `error_name`. Throws std::system_error when the current
/// directory cannot be read or changed, info_parser_error when the file
/// cannot be loaded ("cannot open file for reading: ...", line 0) or parsed.
void read_info(const twine& file_name, const std::string& error_name,
               boost::property_tree::ptree& tree);

/// Replaces `tree` with the INFO text `text`, already loaded (from a file
/// opened by the caller); `path` only serves to resolve relative include
/// names, and the current directory is left alone. Messages name the text
/// `error_name`. Throws info_parser_error.
void read_info(memory_buffer_ref text, const twine& path, const std::string& error_name,
               boost::property_tree::ptree& tree);

}  // namespace core::property_tree
