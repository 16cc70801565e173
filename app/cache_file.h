// The cache command's file. The package is downloaded into a partial file
// beside FILE (".FILE.fennik-partial", created exclusively, never through a
// link, locked against a second run) and renamed over FILE only once its
// SHA-256 matched: until then FILE stays as it was, and a link at FILE is
// replaced, not followed.
//
// The partial keeps the artifact_hash of the release it belongs to in a
// sidecar file beside it (".FILE.fennik-partial.sha256"), so that the next
// run for the same release resumes it; a partial of another release is
// emptied. A partial whose bytes cannot be the package is removed; an empty
// one is removed when the run ends. A partial or sidecar found from an
// earlier run is used only when it is a regular file of this user with no
// other link.
//
// Nothing another user can change is trusted: FILE's directory (or, while
// it is missing, the directory it will be made in) must not let others
// replace its entries (the other-write bit without the sticky bit), no
// symbolic link on the way to it may be one that another user can change,
// and missing directories are made one at a time, never through a link.
// In such a directory nobody else can rename the partial, so FILE is
// replaced by exactly the file this run verified (checked at the rename).
//
// Unless told to skip syncs, the partial is synced before the rename and
// FILE's directory (with every directory made for it) after it, so that a
// crash once commit() returned leaves the whole new FILE; a crash before
// leaves the old FILE or the new one. A partial whose sync failed is
// removed: what it holds may read back right and still not be stored.
//
// Failures throw std::runtime_error or std::system_error with the path.
#pragma once

#include <string>
#include <vector>

#include "app/cloud/package_download.h"
#include "app/sync_setting.h"
#include "core/directory_handle.h"
#include "core/unique_fd.h"

namespace cli {

class cache_file : public cloud::download_destination {
 public:
  /// Checks `location` before anything is asked or created: throws for an
  /// empty location, a directory, an existing file that is neither a
  /// regular file nor a symbolic link, and a location that another user
  /// can change ("The cache location {} can be changed by another user").
  /// `syncs` tells whether commit() writes the file to storage.
  explicit cache_file(std::string location, sync_mode syncs = sync_mode::sync);
  /// Closes; removes an empty partial and its sidecar.
  ~cache_file() override;
  cache_file(const cache_file&) = delete;
  cache_file& operator=(const cache_file&) = delete;

  /// Creates the missing parents (0770) and opens and locks the partial
  /// (0644 & ~umask), to be resumed when it belongs to `release`.
  cloud::download_target_t open(const cloud::update_info_t& release) override;
  /// Removes the partial and its sidecar.
  void discard() override;
  /// Writes the partial to storage and renames it over FILE, then writes
  /// the directories that hold its name to storage. Throws "Failed to sync
  /// file {}" (the partial) or "Failed to sync directory {}" with the
  /// system's error.
  void commit() override;

  /// The partial's name for `location`'s last component.
  [[nodiscard]] static std::string partial_name(std::string_view file_name);
  /// The sidecar's name beside that partial.
  [[nodiscard]] static std::string sidecar_name(std::string_view file_name);

 private:
  void check_location_at_directory() const;
  [[noreturn]] void throw_changeable() const;
  /// Throws for a partial or sidecar at `path` that this user did not leave.
  [[noreturn]] void throw_foreign(const std::string& path) const;
  void make_missing_directories();
  [[nodiscard]] bool open_partial();
  [[nodiscard]] std::string read_sidecar() const;
  /// Whether the sidecar is a regular file of this user with one link;
  /// `exists` tells whether anything is there.
  [[nodiscard]] bool is_own_sidecar(bool& exists) const;
  void remove_own_sidecar() const noexcept;
  void write_sidecar(const std::string& artifact_hash) const;
  [[nodiscard]] std::string partial_path() const;
  /// The directory `levels` components above FILE's directory, as the
  /// location spells it.
  [[nodiscard]] std::string ancestor_path(std::size_t levels) const;
  void sync_directories() const;

  /// A directory in which this run made one on the way to FILE.
  struct made_in_t {
    core::fs::directory_handle directory;
    std::string path;
  };

  std::string location_;
  std::string directory_path_;
  std::string name_;
  /// FILE's directory once open(), before that the deepest existing one.
  core::fs::directory_handle directory_;
  /// The directories still to make below directory_.
  std::vector<std::string> missing_;
  std::vector<made_in_t> made_in_;
  core::unique_fd partial_fd_;
  sync_mode syncs_;
};

}  // namespace cli
