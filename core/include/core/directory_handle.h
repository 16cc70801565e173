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
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error_code.h"
#include "core/fs.h"
#include "core/twine.h"
#include "core/unique_fd.h"

struct dirent64;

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

/// How remove_contents() treats what it cannot or may not remove.
enum class removal_option : unsigned {
  none = 0,                       ///< removes what it can, and returns the first failure
  stop_at_first_error = 1U << 0,  ///< returns the first failure at once
  keep_special_files = 1U << 1,   ///< devices, FIFOs and sockets stay, each an EPERM failure
};
[[nodiscard]] constexpr removal_option operator|(removal_option a, removal_option b) {
  return combine(a, b);
}

class removal_reserve;

/// Decides which entries remove_contents may take: an entry it refuses
/// stays (no failure), and so does every directory above it.
class removal_filter {
 public:
  virtual ~removal_filter() = default;
  /// Whether the entry of `status` (its own, never a link's target), found
  /// in the directory `parent`, may be removed, or entered when it is a
  /// directory.
  [[nodiscard]] virtual bool may_remove(const unique_id& parent,
                                        const file_status& status) const = 0;
};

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

/// Reads the entries of an open directory (not path-only) from its start
/// into a caller's buffer with getdents64, without allocating; "." and ".."
/// are skipped. Entries come in the order the file system gives them.
class directory_reader {
 public:
  directory_reader(int directory, char* buffer, std::size_t size);

  /// The next entry, or null at the end or on a read error (then kept in
  /// error()).
  [[nodiscard]] const dirent64* next();
  [[nodiscard]] std::error_code error() const { return error_; }

 private:
  int directory_;
  char* buffer_;
  std::size_t size_;
  std::size_t filled_ = 0;
  std::size_t position_ = 0;
  std::error_code error_;
};

/// The name of an entry that directory_reader returned.
[[nodiscard]] std::string_view entry_name(const dirent64& entry);
/// The type of an entry from the directory read (type_unknown when the
/// file system does not tell).
[[nodiscard]] file_type entry_type(const dirent64& entry);

/// What remove_contents needs, set aside ahead of time: two spare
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
  [[nodiscard]] std::error_code reserve();
  /// Whether reserve() succeeded and remove_contents has not yet used the
  /// descriptors.
  [[nodiscard]] bool holds_descriptors() const { return static_cast<bool>(spares_[0]); }

 private:
  friend class directory_handle;

  unique_fd spares_[2];
  std::unique_ptr<char[]> buffer_;
  std::vector<unique_id> parents_;
  std::vector<unique_id> given_up_;
};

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

namespace detail {

/// Test seam: while set, `hook` is called each time remove_contents() has
/// emptied a directory below its own and is about to climb back to the
/// parent it came from, so that a test can move that directory meanwhile.
/// The program never sets it.
void set_removal_climb_hook(void (*hook)());

}  // namespace detail

}  // namespace core::fs
