// Who else can change what lies below a directory: the predicates on a
// directory's mode and owners, and the walk of a path's directories that
// follows only symbolic links that no other user can change (as OpenSSH's
// StrictModes looks at every directory above a file it trusts).
// directory_handle::find_replaceable_ancestor (directory_handle.h) is
// defined with them, in ownership.cpp.
//
// Errors follow core/error_code.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/directory_handle.h"
#include "core/fs.h"

namespace core::fs {

/// Whether no user but the owner, the group and root can remove or rename
/// the entries of the directory `directory`: false when its other-write
/// bit is set without the sticky bit.
[[nodiscard]] bool others_can_replace_entries(const file_status& directory);
/// Whether a user other than the effective one could change where the
/// symbolic link `link`, an entry of `directory`, leads: it sits in a
/// directory whose entries others can replace, or in one that others can
/// write (with the sticky bit) and belongs to neither the effective user
/// nor the directory's owner. The kernel's protected_symlinks refuses the
/// second kind only when switched on; this rule holds whatever it says.
[[nodiscard]] bool others_can_change_link(const file_status& directory, const file_status& link);

/// Where a walk of a path's directories ended.
struct directory_walk_t {
  directory_handle directory;  ///< the deepest directory reached, path-only
  /// The components not reached, first the one that stopped the walk.
  std::vector<std::string> rest;
  /// Why the walk stopped short; success when every component was reached.
  std::error_code error;
};

/// Opens the directories that `path` names, one component at a time from
/// its root ("/" for an absolute path, else "."), by descriptor. Empty and
/// "." components are skipped; ".." leads to the parent of the directory
/// reached, as in the kernel's own lookup. A symbolic link is followed
/// only when no other user can change it (others_can_change_link). The
/// error tells why a walk stopped: ENOENT when a component does not exist,
/// ENOTDIR when it is neither a directory nor a link to one, EPERM when it
/// is a link that another user could change, or the error of the open (the
/// directory is then not open when even the root could not be).
/// `visit`, when given, is shown each directory reached with the name of the
/// component the walk goes on to next.
[[nodiscard]] directory_walk_t walk_directories(
    std::string_view path,
    const std::function<void(const directory_handle&, const std::string&)>& visit = {});

}  // namespace core::fs
