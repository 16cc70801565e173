// An open directory and every operation on the names below it: opening,
// creating, linking, renaming, removing, listing and looking at entries.
// Once a directory is open, nothing below it is reached by its path again,
// so another user who swaps a name for a symbolic link between two calls
// cannot redirect them. Unless an option says otherwise, no operation
// follows a symbolic link in the name it is given: a link gives ELOOP, or
// ENOTDIR where a directory was expected.
//
// directory_handle::current() stands for the current directory: its names
// are paths, relative to it or absolute. The path functions of core/fs.h
// are its operations.
//
// Errors follow core/error_code.h. A handle opened path-only (open_path)
// can be walked from and looked at, not listed (EBADF).
//
// Beside it: directory_reader.h lists a directory, directory_removal.h
// holds what remove_contents takes (its walk is directory_removal.cpp),
// ownership.h tells who else can change a directory and walks a path by
// descriptor (find_replaceable_ancestor is defined there).
#pragma once

#include <system_error>

#include "core/directory_removal.h"
#include "core/error_code.h"
#include "core/fs.h"
#include "core/twine.h"
#include "core/unique_fd.h"

namespace core::fs {

/// How a name is opened or looked at; combine with |.
enum class open_option : unsigned {
  none = 0,
  follow_link = 1U << 0,    ///< a symbolic link at the name stands for what it points to
  any_type = 1U << 1,       ///< a file of any type is opened; else only a regular one (EINVAL)
  may_wait = 1U << 2,       ///< the open may wait (a FIFO without a writer); else it never does
  append = 1U << 3,         ///< O_APPEND, and O_CREAT without O_TRUNC or O_EXCL
  child_inherit = 1U << 4,  ///< inherited by child processes; else close-on-exec
};
[[nodiscard]] constexpr open_option operator|(open_option a, open_option b) {
  return combine(a, b);
}

/// What remove() takes a name for.
enum class entry_kind {
  file,       ///< anything but a directory (unlinkat)
  directory,  ///< an empty directory (unlinkat AT_REMOVEDIR)
};

/// Whether remove() of a name that is not there fails.
enum class missing_entry { ignored, reported };

class directory_handle {
 public:
  /// Not open: every operation fails with EBADF.
  directory_handle() = default;
  /// Takes an open directory.
  explicit directory_handle(unique_fd directory) : descriptor_(std::move(directory)) {}

  /// The current directory, whose names are paths.
  [[nodiscard]] static const directory_handle& current();

  [[nodiscard]] int descriptor() const { return descriptor_.get(); }
  [[nodiscard]] bool is_open() const;
  /// Gives up the descriptor without closing it.
  [[nodiscard]] unique_fd release() { return std::move(descriptor_); }
  /// Closes now: the error of close(2).
  [[nodiscard]] std::error_code close() { return descriptor_.close(); }
  /// Writes the directory's entries to its storage (fsync), so that a name
  /// made, renamed or removed in it stays so after a crash. A path-only
  /// handle is opened for reading to do it, which needs read permission.
  [[nodiscard]] std::error_code sync() const;

  /// Opens the directory `name` for reading and listing.
  [[nodiscard]] std::error_code open_directory(const twine& name, directory_handle& result,
                                               open_option options = open_option::none) const;
  /// Opens the directory `name` path-only: to walk from and look at.
  [[nodiscard]] std::error_code open_path(const twine& name, directory_handle& result,
                                          open_option options = open_option::none) const;
  /// Opens the entry `name` itself path-only, whatever it is (a link
  /// included, never what it points to).
  [[nodiscard]] std::error_code open_entry(const twine& name, unique_fd& result) const;
  /// Opens this directory's parent ("..") for reading.
  [[nodiscard]] std::error_code open_parent(directory_handle& result) const;
  /// Opens the file `name` (open_file's disposition, access and mode). The
  /// one way a file is opened: by default the open never waits (a FIFO is
  /// not waited for), and what it opens must be a regular file, reached
  /// without a link; `options` relax that.
  [[nodiscard]] std::error_code open_file(const twine& name, unique_fd& result,
                                          creation_disposition disposition, unsigned access,
                                          unsigned mode = 0666,
                                          open_option options = open_option::none) const;

  /// mkdirat(2): `permissions` & ~umask; EEXIST when anything is there.
  [[nodiscard]] std::error_code create_directory(const twine& name, unsigned permissions) const;
  /// Makes the directory `name` (`permissions` & ~umask) unless it exists,
  /// and opens it path-only, never through a link; `made` tells whether
  /// this call made it. What is opened must be a directory of the
  /// effective user that others cannot write, whether it was there already
  /// or was swapped in after the creation: otherwise EEXIST.
  [[nodiscard]] std::error_code make_directory(const twine& name, unsigned permissions,
                                               directory_handle& result, bool& made) const;
  /// symlinkat(2): a link `name` whose content is `target`, as given.
  [[nodiscard]] std::error_code create_link(const twine& target, const twine& name) const;
  /// renameat(2) within this directory: `to` is replaced when it exists (a
  /// link there is replaced, not followed).
  [[nodiscard]] std::error_code rename(const twine& from, const twine& to) const;
  /// Moves the entry `from` to `to` in `destination` without ever replacing
  /// anything (renameat2 RENAME_NOREPLACE): EEXIST when `to` exists, EINVAL
  /// where the file system cannot rename that way.
  [[nodiscard]] std::error_code move_new(const twine& from, const directory_handle& destination,
                                         const twine& to) const;
  /// Removes the entry `name` (unlinkat), which must be of `kind`.
  [[nodiscard]] std::error_code remove(const twine& name, entry_kind kind,
                                       missing_entry missing = missing_entry::ignored) const;

  /// The status of `name` (the entry itself unless `options` follow a
  /// link). On failure the type tells file_not_found from status_error.
  [[nodiscard]] std::error_code status(const twine& name, file_status& result,
                                       open_option options = open_option::none) const;
  /// The identity of the entry `name` itself.
  [[nodiscard]] std::error_code identity(const twine& name, unique_id& result) const;

  /// Whether the directory has no entry.
  [[nodiscard]] std::error_code is_empty(bool& result) const;
  /// Removes everything below the directory, keeping it, walking by
  /// descriptor: no symbolic link is followed at any depth, and depth is
  /// limited neither by PATH_MAX nor by the number of descriptors (two are
  /// open at a time besides this one). Stops (ENOENT) if a directory being
  /// emptied is moved out from under the walk; a directory whose entries
  /// keep coming back is given up after a few passes (ENOTEMPTY).
  [[nodiscard]] std::error_code remove_contents(
      removal_option options = removal_option::none) const;
  /// The same with what `reserve` set aside: its descriptors are closed
  /// first, for the walk to use, and its memory is used in place of new
  /// allocations (a tree deeper than the room set aside still allocates).
  [[nodiscard]] std::error_code remove_contents(
      removal_reserve& reserve, removal_option options = removal_option::none) const;
  /// The same, removing only what `filter` allows: each entry is looked at
  /// (fstatat) before it goes, and a directory is entered only when the
  /// one opened is the one the filter allowed.
  [[nodiscard]] std::error_code remove_contents(removal_reserve& reserve,
                                                const removal_filter& filter) const;
  /// Looks at this directory and every directory above it up to the root
  /// (through ".."): `found` tells whether one of them lets others replace
  /// its entries, so that another user could move what lies below.
  [[nodiscard]] std::error_code find_replaceable_ancestor(bool& found) const;

 private:
  [[nodiscard]] std::error_code remove_filtered(removal_reserve& reserve, removal_option options,
                                                const removal_filter* filter) const;

  unique_fd descriptor_;
};

}  // namespace core::fs
