// The installation directory: where an install goes, which names it holds,
// and how a failed install is undone.
//
// Constructing an install_location validates the user's location, creates
// the directory (its last component exclusively), opens it once and locks
// it for the whole run: every later step works below descriptor(), never by
// the location's path. The location must be the running user's and stay
// where it is: an existing one must belong to the effective user and not be
// writable by others (the group may write), a new one is checked after it
// is opened to be the directory this run made, and no directory above it
// may let others replace its entries (the other-write bit without the
// sticky bit), nor may a symbolic link on the way be one that another user
// can change. It throws (std::runtime_error or std::system_error with the
// message an operator sees) and then leaves no object to roll back, having
// removed the directories it made before the failure.
//
// rollback() empties the directory by descriptor, never following a
// symbolic link, removes the directories this run created when they are
// empty (others' entries below them stay), and never throws. What it needs
// (descriptors, memory) is set aside before anything is created, so that
// it also works when the run failed for want of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/directory_descriptor.h"
#include "core/fs.h"
#include "core/small_vector.h"
#include "core/twine.h"
#include "core/unique_fd.h"

namespace cli {

class install_location {
 public:
  /// Trims ASCII white space from `location`, makes it absolute against the
  /// current directory (without normalising it), refuses a location that
  /// holds anything or that another user owns or can move, and creates the
  /// directory and its missing parents with bits 0770 (less the umask). A
  /// location that another run holds is refused.
  explicit install_location(std::string_view location);
  install_location(const install_location&) = delete;
  install_location& operator=(const install_location&) = delete;

  /// The absolute installation path, as the user spelled it.
  std::string_view path() const { return core::as_string_view(path_); }
  /// The topmost directory this installation created; empty when the
  /// location was an existing empty directory.
  std::string_view created_root() const { return core::as_string_view(created_root_); }
  /// The installation directory, open for reading and locked by this run.
  int descriptor() const { return directory_.get(); }

  /// Removes the created tree, or empties the directory that was empty
  /// before. Errors are dropped; a second call does nothing.
  void rollback() noexcept;

 private:
  /// A directory this run made, known by the directory it was made in.
  struct created_directory_t {
    core::unique_fd parent;
    std::string name;
    core::fs::unique_id id;
  };

  void open_existing();
  void create_new();
  /// Refuses the location when a directory at or above `directory` lets
  /// others replace its entries; the error when they cannot be looked at.
  std::error_code check_ancestors(int directory) const;
  void lock(const core::unique_fd& directory) const;
  /// Removes the directories this run made, last first, each only while
  /// it is empty and still the one made.
  void remove_created_directories() noexcept;

  core::small_vector<char, 128> path_;
  core::small_vector<char, 128> created_root_;
  core::unique_fd directory_;
  std::vector<created_directory_t> created_;
  core::fs::removal_reserve reserve_;
  bool rolled_back_ = false;
};

/// True when `path` is a directory (following links) without entries;
/// false for anything else or an unreadable type. Throws std::system_error
/// when the directory cannot be listed.
bool is_empty_directory(const core::twine& path);

/// Removes every entry of the directory `path`, keeping the directory;
/// a symbolic link is removed itself. Never reports errors.
void remove_directory_contents(const core::twine& path) noexcept;

/// "config.info", ".velqor-work" and "package": the names of the layout.
std::string_view config_file_name();
std::string_view work_directory_name();
std::string_view package_file_name();

/// install path / "config.info"
core::small_vector<char, 128> config_file_path(const core::twine& install_path);
/// install path / ".velqor-work"
core::small_vector<char, 128> work_directory_path(const core::twine& install_path);
/// install path / ".velqor-work" / "package"
core::small_vector<char, 128> package_file_path(const core::twine& install_path);

}  // namespace cli
