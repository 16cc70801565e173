// The installation directory: where an install goes, which names it holds,
// how it is built where nobody else can reach it, published whole, and
// undone when the install fails.
//
// Constructing an install_location validates the user's location (it must
// be the running user's and stay where it is: an existing one must belong
// to the effective user and not be writable by others, the group aside,
// and no directory above it may let others replace its entries, nor may a
// symbolic link on the way be one that another user can change), locks it,
// and prepares a private build, in a 0700 directory made exclusively:
// - an existing empty location gets its work directory, and below it the
//   private directory "unpublished" whose "tree" receives config.info and
//   the product; publish() moves each entry of the tree into the location,
//   config.info last;
// - a new location is made inside a 0700 container in the deepest
//   directory that exists ("/a/.b.velqor-new" for "/a/b/c" with only /a),
//   whose "tree" holds the chain "b/c" with the work directory, config.info
//   and the product below "c"; publish() moves "b" into place at once.
// The container is locked from its creation and the location as soon as
// it exists, so the lock moves with the build. Every move names its source
// below the private directory and never replaces anything.
//
// The installation record (app/installation_record.h) is written in the
// private directory and moved into the work directory by publish(), after
// the sync and before anything else, so that config.info, published last,
// vouches for it too.
//
// Before the first move, publish() appends to the private directory's
// journal (app/install_journal.h) what it will move and every directory
// the run made, and syncs it. A later run on the same location finishes
// the job of one that was killed: it removes an unlocked container, or an
// unfinished work directory with its private directory, of the effective
// user that hold such a journal, and of what was published only what the
// journal still names; it removes nothing else.
//
// rollback() works by descriptor at every depth: it removes the private
// directory, and of what was published it enters only directories the run
// made and removes only entries it made, whatever else may be there. What
// it needs (descriptors, memory) is set aside before anything is created.
// It never throws. The constructor and publish() throw std::runtime_error
// or std::system_error with the message an operator sees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/install_journal.h"
#include "app/sync_setting.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/small_vector.h"
#include "core/twine.h"
#include "core/unique_fd.h"

namespace cli {

class install_location {
 public:
  /// Trims ASCII white space from `location`, makes it absolute against the
  /// current directory (without normalising it), refuses a location that
  /// holds anything (but what a killed run left, which is removed) or that
  /// another user owns or can move, and prepares the private build with
  /// its work directory. A location that another run holds is refused.
  explicit install_location(std::string_view location);
  install_location(const install_location&) = delete;
  install_location& operator=(const install_location&) = delete;

  /// The absolute installation path, as the user spelled it.
  [[nodiscard]] std::string_view path() const { return core::as_string_view(path_); }
  /// The topmost directory this installation creates; empty when the
  /// location was an existing empty directory.
  [[nodiscard]] std::string_view created_root() const {
    return core::as_string_view(created_root_);
  }
  /// Where config.info and the product are built, open and private: the
  /// location itself once published.
  [[nodiscard]] const core::fs::directory_handle& build_directory() const { return *build_; }
  /// The work directory, open.
  [[nodiscard]] const core::fs::directory_handle& work_directory() const { return work_; }
  /// What a killed run had left and this one removed (paths), for a line
  /// on standard error.
  [[nodiscard]] const std::vector<std::string>& removed_leftovers() const { return removed_; }

  /// Creates the private file `name`, new and write-only (0640 & ~umask),
  /// for the installation record or a draft of it. Throws
  /// std::system_error "Failed to create file {record path}".
  [[nodiscard]] core::unique_fd create_record_file(std::string_view name);
  /// Opens the private file `name` read-only ("Failed to read file ...").
  [[nodiscard]] core::unique_fd open_record_file(std::string_view name) const;
  /// Removes the private file `name` ("Failed to write file ...").
  void remove_record_file(std::string_view name);
  /// Makes the private file `name`, written and closed, the record that
  /// publish() publishes, renamed to record_file_name() ("Failed to write
  /// file ...").
  void finish_record(std::string_view name);
  /// The path the record is published at, for messages.
  [[nodiscard]] std::string record_path() const;

  /// Journals and moves the build into place (config.info last); the
  /// directories `made` (inodes, on the location's device) were made below
  /// the build directory by the run. With `syncs`, everything the run wrote
  /// reaches storage first (syncfs), and the directory the names moved into
  /// after (fsync). Throws std::system_error "Failed to publish {path}" when
  /// a move fails, "Failed to sync installation {path}" or "Failed to sync
  /// directory {path}" when a sync does.
  void publish(const std::vector<std::uint64_t>& made, sync_mode syncs);

  /// Removes what the run made, as above. Errors are dropped; a second
  /// call does nothing.
  void rollback() noexcept;

 private:
  using walk_visitor = std::function<void(const core::fs::directory_handle&, const std::string&)>;

  void open_existing();
  void create_new();
  /// Refuses the location when a directory at or above `directory` lets
  /// others replace its entries; the error when they cannot be looked at.
  [[nodiscard]] std::error_code check_ancestors(const core::fs::directory_handle& directory) const;
  void lock(const core::fs::directory_handle& directory) const;
  /// A visitor for the walk to the location that notes killed runs'
  /// containers on the way.
  walk_visitor note_containers();
  /// Removes the containers noted on the way that a killed run left.
  void remove_stale_containers() noexcept;
  /// Removes what a killed run left in the open, locked `directory`: true
  /// when it is empty afterwards.
  bool finish_killed_run(const core::fs::directory_handle& directory);
  /// Makes the work directory in `parent`, exclusively.
  void make_work_directory(const core::fs::directory_handle& parent);
  /// Makes the 0700 directory `name` in `parent` exclusively, opens it and
  /// checks it is the one made.
  [[nodiscard]] core::fs::directory_handle make_private(const core::fs::directory_handle& parent,
                                                        const std::string& name,
                                                        const core::twine& path) const;
  /// Starts the journal in the private directory, checking that the file
  /// system can move without replacing, and makes the tree.
  void start_build();
  /// The entries of the tree to move into place, config.info last.
  [[nodiscard]] std::vector<journal_entry_t> entries_to_publish() const;
  /// Removes the published entry `entry` of `directory` as far as the run
  /// made it.
  void remove_published(const core::fs::directory_handle& directory, const journal_entry_t& entry,
                        const journal_t& journal) noexcept;
  /// Removes the private directory and what the run made beside it.
  void remove_private() noexcept;
  /// The directory names are published into, for messages.
  [[nodiscard]] std::string target_path() const;
  /// The final path of the published `name`, for messages.
  [[nodiscard]] std::string published_path(std::string_view name) const;

  core::small_vector<char, 128> path_;
  core::small_vector<char, 128> created_root_;
  /// Where entries are published: the location, or a new location's parent.
  core::fs::directory_handle target_;
  /// The private directory (or container), its parent, its name and id.
  core::fs::directory_handle private_;
  /// The private directory's parent: the work directory or target_.
  const core::fs::directory_handle* private_parent_ = &target_;
  std::string private_name_;
  core::fs::unique_id private_id_;
  /// The private directory's "tree", whose entries are published.
  core::fs::directory_handle tree_;
  /// Where the build goes: the tree, or the new location inside it.
  const core::fs::directory_handle* build_ = &tree_;
  core::fs::directory_handle work_;
  /// The topmost directory of a new location: the name published.
  std::string chain_root_;
  /// A new location's directory, locked, inside the container.
  core::fs::directory_handle new_location_;
  journal_writer journal_writer_;
  /// What the run made and moved so far, as journaled.
  journal_t journal_;
  std::size_t published_count_ = 0;
  struct stale_container_t {
    core::fs::directory_handle parent;
    std::string name;
    std::string path;
  };
  std::vector<stale_container_t> stale_;
  std::vector<std::string> removed_;
  core::fs::removal_reserve reserve_;
  bool rolled_back_ = false;
  bool record_made_ = false;
  bool record_published_ = false;
  core::fs::unique_id record_id_;
};

/// True when `path` is a directory (following links) without entries;
/// false for anything else or an unreadable type. Throws std::system_error
/// when the directory cannot be listed.
[[nodiscard]] bool is_empty_directory(const core::twine& path);

/// Removes every entry of the directory `path`, keeping the directory;
/// a symbolic link is removed itself. Never reports errors.
void remove_directory_contents(const core::twine& path) noexcept;

/// `location` trimmed of ASCII white space and made absolute against the
/// current directory without normalising it: the path an install spells.
/// Throws as install_location's constructor does for an empty location or
/// a current directory that cannot be found.
[[nodiscard]] core::small_vector<char, 128> installation_path(std::string_view location);

/// The container that an install of a new location makes in the deepest
/// existing directory, for the topmost new directory `name`.
[[nodiscard]] std::string new_location_container_name(std::string_view name);
/// "unpublished": the private directory of a build in an existing location,
/// in its work directory, which holds the run's journal.
[[nodiscard]] std::string_view unpublished_directory_name();

/// "config.info", ".velqor-work" and "package": the names of the layout.
[[nodiscard]] std::string_view config_file_name();
[[nodiscard]] std::string_view work_directory_name();
[[nodiscard]] std::string_view package_file_name();

/// install path / "config.info"
core::small_vector<char, 128> config_file_path(const core::twine& install_path);
/// install path / ".velqor-work"
core::small_vector<char, 128> work_directory_path(const core::twine& install_path);
/// install path / ".velqor-work" / "package"
core::small_vector<char, 128> package_file_path(const core::twine& install_path);

}  // namespace cli
