/*
 * Reads INFO text, from a file or from memory, into a Boost property tree. Both overloads parse
 * into a fresh tree and swap it in at the end, so an exception leaves the caller's tree as it was.
 * The file overload also changes the current directory of the whole process to that of the file
 * while it reads, which affects other threads that use relative paths.
 */
#include "core/property_tree/info_parser.h"

#include "core/fs.h"
#include "core/memory_buffer.h"
#include "core/property_tree/detail/info_parser_reader.h"
#include "core/small_vector.h"
#include "core/system_error.h"

namespace core::property_tree {

namespace {

/// Moves the process back to a saved directory when it goes out of scope.
class current_directory_restorer {
 public:
  explicit current_directory_restorer(const small_vector_impl<char>& directory)
      : directory_(directory) {}
  current_directory_restorer(const current_directory_restorer&) = delete;
  current_directory_restorer& operator=(const current_directory_restorer&) = delete;
  // Nothing better can be done about a failure here, and the reader's own
  // result or exception matters more.
  ~current_directory_restorer() { (void)fs::set_current_path(directory_); }

 private:
  // Held by reference, so the saved path must outlive this object; read_info declares it first,
  // and it is therefore destroyed last.
  const small_vector_impl<char>& directory_;
};

}  // namespace

void read_info(const twine& file_name, const std::string& error_name,
               boost::property_tree::ptree& tree) {
  small_vector<char, 128> saved_directory;
  if (const auto ec = fs::current_path(saved_directory))
    throw_system_error(ec, "Failed to get current path");

  small_vector<char, 128> path;
  file_name.to_vector(path);
  // Must come before the directory change: a relative "conf/a.info" would otherwise be looked up
  // inside conf itself.
  if (const auto ec = fs::make_absolute(path))
    throw_system_error(ec, "Failed to make absolute path");

  // Created before the change, so that every exit after it, by exception too, goes back to the
  // saved directory.
  const current_directory_restorer restorer(saved_directory);
  const std::string_view directory = fs::path::parent_path(as_string_view(path));
  if (const auto ec = fs::set_current_path(directory))
    throw_system_error(ec, "Failed to set current path");

  auto buffer = get_file(path, fs::of_text, false, false);
  if (!buffer)
    throw boost::property_tree::info_parser::info_parser_error(
        "cannot open file for reading: " + buffer.error().message(), error_name, 0);

  boost::property_tree::ptree fresh;
  detail::read_info(path, memory_buffer_ref(**buffer), fresh, error_name, 0);
  tree.swap(fresh);
}

void read_info(memory_buffer_ref text, const twine& path, const std::string& error_name,
               boost::property_tree::ptree& tree) {
  boost::property_tree::ptree fresh;
  detail::read_info(path, text, fresh, error_name, 0);
  tree.swap(fresh);
}

}  // namespace core::property_tree
