// Work relative to an open directory: once a directory is open, nothing
// below it is reached by its path again, so another user who swaps a name
// for a symbolic link between two calls cannot redirect them. None of these
// functions follows a symbolic link in the name it is given.
//
// Error contract as in core/fs.h: every function returns std::error_code
// (errno, generic category); an out-parameter holds a value only on
// success. A name that is a symbolic link gives ELOOP, or ENOTDIR where a
// directory was expected. Nothing throws apart from allocation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/twine.h"
#include "core/unique_fd.h"

namespace core::fs {

/// Opens the directory `path` for reading. Links in its parents are
/// followed (the caller chose them); its last component must be a real
/// directory, not a link to one, unless `follow_link`.
std::error_code open_directory(const twine& path, unique_fd& result, bool follow_link = false);
/// Opens the directory `name` below `directory` for reading.
std::error_code open_directory_at(int directory, const twine& name, unique_fd& result);
/// Opens the root of `path` ("/" for an absolute path, "." otherwise) as a
/// path-only descriptor from which its components can be walked.
std::error_code open_walk_start(std::string_view path, unique_fd& result);
/// Opens the directory `name` below `directory` as a path-only descriptor
/// for walking further, following `name` when it is a link only with
/// `follow_link`.
std::error_code open_walk_step(int directory, const twine& name, bool follow_link,
                               unique_fd& result);

/// mkdirat(2): creates the directory `name` below `directory` with
/// `permissions` (& ~umask); EEXIST when anything is there already.
std::error_code create_directory_at(int directory, const twine& name, unsigned permissions);
/// Opens the regular file `name` below `directory` (open_file's
/// disposition, access and mode; close-on-exec). A link at `name` is never
/// followed (ELOOP), a FIFO there never blocks the open, and anything but a
/// regular file gives EINVAL.
std::error_code open_file_at(int directory, const twine& name, unique_fd& result,
                             creation_disposition disposition, unsigned access,
                             unsigned mode = 0666);
/// renameat(2) within `directory`: `to` is replaced when it exists (a link
/// there is replaced, not followed).
std::error_code rename_at(int directory, const twine& from, const twine& to);
/// Removes the entry `name` below `directory` (unlinkat); an empty directory
/// with `is_directory`, anything but a directory without. ENOENT is success
/// with `ignore_non_existing`.
std::error_code remove_at(int directory, const twine& name, bool is_directory,
                          bool ignore_non_existing = true);
/// The identity of `name` below `directory` (the entry itself, not what a
/// link points to).
std::error_code identity_at(int directory, const twine& name, unique_id& result);
/// The identity of the open file `fd`.
std::error_code identity(int fd, unique_id& result);
/// The status of `name` below `directory` (the entry itself, not what a
/// link points to).
std::error_code status_at(int directory, const twine& name, file_status& result);

/// Whether the open directory `directory` has no entry.
std::error_code is_empty(int directory, bool& result);
/// Takes the exclusive advisory lock (flock) of the open file `fd` without
/// waiting: EWOULDBLOCK when another open file description holds it. The
/// lock goes with the last descriptor of this open.
std::error_code lock_exclusively(int fd);

/// What remove_contents_at needs, set aside ahead of time: two spare
/// descriptors, the buffer that directories are read into, and room for
/// the walk's bookkeeping. Set aside before a run changes anything, it lets
/// the run's rollback work when the process has no descriptor or memory
/// left by then.
class removal_reserve {
 public:
  removal_reserve() = default;
  removal_reserve(const removal_reserve&) = delete;
  removal_reserve& operator=(const removal_reserve&) = delete;

  /// Sets the resources aside: EMFILE or ENOMEM when they are not there.
  std::error_code reserve();
  /// Whether reserve() succeeded and remove_contents_at has not yet used
  /// the descriptors.
  bool holds_descriptors() const { return static_cast<bool>(spares_[0]); }

 private:
  friend std::error_code remove_contents_at(int directory, removal_reserve& reserve);

  unique_fd spares_[2];
  std::unique_ptr<char[]> buffer_;
  std::vector<unique_id> parents_;
  std::vector<unique_id> given_up_;
};

/// Removes everything below the open directory `directory`, keeping it,
/// walking by descriptor: no symbolic link is followed at any depth, and
/// depth is not limited by PATH_MAX nor by the number of descriptors (two
/// are open at a time besides `directory`). Continues after failures and
/// returns the first; stops (ENOENT) if a directory being emptied is moved
/// out from under the walk. A directory whose entries keep coming back is
/// given up after a few passes.
std::error_code remove_contents_at(int directory);
/// The same with what `reserve` set aside: its descriptors are closed
/// first, for the walk to use, and its memory is used in place of new
/// allocations (a tree deeper than the room set aside still allocates).
std::error_code remove_contents_at(int directory, removal_reserve& reserve);

/// Whether no user but the owner, the group and root can remove or rename
/// the entries of the directory `directory`: false when its other-write
/// bit is set without the sticky bit.
bool others_can_replace_entries(const file_status& directory);
/// Whether a user other than the effective one could change where the
/// symbolic link `link`, an entry of `directory`, leads: it sits in a
/// directory whose entries others can replace, or in one that others can
/// write (with the sticky bit) and belongs to neither the effective user
/// nor the directory's owner. The kernel's protected_symlinks refuses the
/// second kind only when switched on; this rule holds whatever it says.
bool others_can_change_link(const file_status& directory, const file_status& link);

/// Looks at `directory` and every directory above it up to the root
/// (through ".."): `found` tells whether one of them lets others replace
/// its entries, so that another user could move what lies below.
std::error_code find_replaceable_ancestor(int directory, bool& found);

/// A path opened one directory at a time (see walk_directories).
struct directory_walk_t {
  unique_fd directory;  ///< the deepest directory reached, path-only
  std::vector<std::string>
      rest;  ///< the components not reached, first the one that stopped the walk
};

/// Opens the directories that `path` names, one component at a time from
/// its root ("/" for an absolute path, else "."), by descriptor. Empty and
/// "." components are skipped; ".." leads to the parent of the directory
/// reached, as in the kernel's own lookup. A symbolic link is followed
/// only when no other user can change it (others_can_change_link).
/// Succeeds when every component was reached. Otherwise `result.rest`
/// starts with the component that stopped the walk and the error tells
/// why: ENOENT when it does not exist, ENOTDIR when it is neither a
/// directory nor a link to one, EPERM when it is a link that another user
/// could change, or the error of the open.
std::error_code walk_directories(std::string_view path, directory_walk_t& result);

/// Makes the directory `name` below `directory` (mkdirat, `permissions`
/// & ~umask) and opens it path-only, never through a symbolic link;
/// `made` tells whether this call created it. What is opened must be a
/// directory of the effective user that others cannot write, whether it
/// was there already or was swapped in after the creation: otherwise
/// EEXIST.
std::error_code make_directory_at(int directory, const twine& name, unsigned permissions,
                                  unique_fd& result, bool& made);

}  // namespace core::fs
