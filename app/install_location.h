// The installation directory: where an install goes, which names it holds,
// and how a failed install is undone.
//
// Constructing an install_location validates the user's location and
// creates the directory; it throws (std::runtime_error or std::system_error
// with the message an operator sees) and then leaves no object to roll
// back, having removed any directory it made before the failure.
// rollback() removes only what this installation created, never following
// a symbolic link out of the tree, and never throws.
#pragma once

#include <string_view>

#include "core/small_vector.h"
#include "core/twine.h"

namespace cli {

class install_location {
 public:
  /// Trims ASCII white space from `location`, makes it absolute against the
  /// current directory (without normalising it), refuses a location that
  /// holds anything, and creates the directory and its missing parents
  /// with bits 0770 (less the umask).
  explicit install_location(std::string_view location);
  install_location(const install_location&) = delete;
  install_location& operator=(const install_location&) = delete;

  /// The absolute installation path, as the user spelled it.
  std::string_view path() const { return core::as_string_view(path_); }
  /// The topmost directory this installation created; empty when the
  /// location was an existing empty directory.
  std::string_view created_root() const { return core::as_string_view(created_root_); }

  /// Removes the created tree, or empties the directory that was empty
  /// before. Errors are dropped; a second call does nothing.
  void rollback() noexcept;

 private:
  core::small_vector<char, 128> path_;
  core::small_vector<char, 128> created_root_;
  bool rolled_back_ = false;
};

/// True when `path` is a directory (following links) without entries;
/// false for anything else or an unreadable type. Throws std::system_error
/// when the directory cannot be listed.
bool is_empty_directory(const core::twine& path);

/// Removes every entry of the directory `path`, keeping the directory;
/// a symbolic link is removed itself. Never reports errors.
void remove_directory_contents(const core::twine& path) noexcept;

/// install path / "config.info"
core::small_vector<char, 128> config_file_path(const core::twine& install_path);
/// install path / ".velqor-work"
core::small_vector<char, 128> work_directory_path(const core::twine& install_path);
/// install path / ".velqor-work" / "package"
core::small_vector<char, 128> package_file_path(const core::twine& install_path);

}  // namespace cli
