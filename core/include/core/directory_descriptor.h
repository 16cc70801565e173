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

#include <system_error>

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

/// Removes everything below the open directory `directory`, keeping it,
/// walking by descriptor: no symbolic link is followed at any depth, and
/// depth is not limited by PATH_MAX nor by the number of descriptors.
/// Continues after failures and returns the first; stops (ENOENT) if a
/// directory being emptied is moved out from under the walk.
std::error_code remove_contents_at(int directory);

}  // namespace core::fs
