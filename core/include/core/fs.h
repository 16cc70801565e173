// The file-system layer: thin wrappers over the POSIX calls, each a path
// form of a directory_handle operation or a call on an open descriptor.
// Lexical path work, which makes no system call, is core/path.h.
//
// Error contract: every operation returns std::error_code (the errno value
// in std::generic_category(), success being 0 in std::system_category()).
// An out-parameter holds a value only when the call succeeded. Nothing here
// throws, apart from std::bad_alloc and small_vector growth errors. Paths
// are '/'-separated; path arguments are twines (see twine.h for their
// lifetime rule) and path results go to caller-supplied character vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/path.h"
#include "core/small_vector.h"
#include "core/twine.h"

namespace core::fs {

enum class file_type : std::uint8_t {
  status_error = 0,
  regular_file = 1,
  directory_file = 2,
  symlink_file = 3,
  block_file = 4,
  character_file = 5,
  fifo_file = 6,
  socket_file = 7,
  type_unknown = 9,
  file_not_found = 255,
};

/// Permission bits value meaning "not known".
inline constexpr std::uint16_t perms_not_known = 0xffff;

/// Identifies a file: two paths name the same file when their ids are equal.
struct unique_id {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const unique_id&, const unique_id&) = default;
};

/// The result of a status query. A failed query leaves every field 0 except
/// `type` (status_error or file_not_found) and `permissions` (not known).
struct file_status {
  std::int64_t access_time = 0;
  std::int64_t modification_time = 0;
  std::uint32_t access_time_ns = 0;
  std::uint32_t modification_time_ns = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  file_type type = file_type::status_error;
  std::uint16_t permissions = perms_not_known;
  std::uint64_t device = 0;
  std::uint64_t link_count = 0;
  std::uint64_t inode = 0;

  [[nodiscard]] unique_id id() const { return {device, inode}; }
};

enum class creation_disposition {
  create_always = 0,  ///< O_CREAT | O_TRUNC
  create_new = 1,     ///< O_CREAT | O_EXCL
  open_existing = 2,  ///< no creation flag
  open_always = 3,    ///< O_CREAT
};

/// Bits of the access argument of open_file.
enum file_access : unsigned { fa_read = 1, fa_write = 2 };

/// Bits of the flags argument of open_file.
enum open_flags : unsigned {
  of_none = 0,
  of_text = 1,           ///< accepted, no effect on this platform
  of_append = 2,         ///< O_APPEND, and O_CREAT without O_TRUNC/O_EXCL
  of_child_inherit = 8,  ///< omit O_CLOEXEC
};

enum class access_mode {
  exist = 0,    ///< F_OK
  write = 1,    ///< W_OK
  execute = 2,  ///< R_OK | X_OK, and a regular file
};

// Path functions: each is an operation of directory_handle::current()
// (core/directory_handle.h) on the path, with the behaviour given here.

/// stat (follow) or lstat into `result`.
[[nodiscard]] std::error_code status(const twine& path, file_status& result, bool follow = true);
/// fstat of an open descriptor into `result`.
[[nodiscard]] std::error_code status(int fd, file_status& result);
/// The identity of the open file `fd`.
[[nodiscard]] std::error_code identity(int fd, unique_id& result);
/// Whether `path` is a directory (following links).
[[nodiscard]] std::error_code is_directory(const twine& path, bool& result);
/// access(2); execute also requires a regular file (EACCES otherwise).
[[nodiscard]] std::error_code access(const twine& path, access_mode mode);

/// mkdir(2); EEXIST counts as success with `ignore_existing`.
[[nodiscard]] std::error_code create_directory(const twine& path, bool ignore_existing = true,
                                               unsigned permissions = 0770);
/// Creates `path` and its missing parents.
[[nodiscard]] std::error_code create_directories(const twine& path, bool ignore_existing = true,
                                                 unsigned permissions = 0770);
/// Removes a regular file, symbolic link (never its target) or empty
/// directory; anything else gives EPERM.
[[nodiscard]] std::error_code remove(const twine& path, bool ignore_non_existing = true);
/// Removes `path` and, when it is a real directory, everything below it;
/// symbolic links are removed themselves, never followed, and devices,
/// FIFOs and sockets stay (EPERM). Without `ignore_errors` the first
/// failure ends it.
[[nodiscard]] std::error_code remove_directories(const twine& path, bool ignore_errors = true);
/// symlink(target, link_path).
[[nodiscard]] std::error_code create_link(const twine& target, const twine& link_path);
/// Copies the bytes of `from` into `to` (created or truncated, 0666 & ~umask).
[[nodiscard]] std::error_code copy_file(const twine& from, const twine& to);

/// open(2), retried on EINTR; close-on-exec unless of_child_inherit. Links
/// are followed and the open may wait (a FIFO without a writer). On
/// failure `fd` is -1.
[[nodiscard]] std::error_code open_file(const twine& path, int& fd,
                                        creation_disposition disposition, unsigned access,
                                        unsigned flags, unsigned mode = 0666);
/// Opens an existing file for reading; when `real_path` is given it receives
/// the resolved path (failures of that step are not reported).
[[nodiscard]] std::error_code open_file_for_read(const twine& path, int& fd,
                                                 unsigned flags = of_none,
                                                 small_vector_impl<char>* real_path = nullptr);
/// Closes once, whatever close(2) reports; sets `fd` to -1 first.
[[nodiscard]] std::error_code close_file(int& fd);

// Open files.

/// Adds `bits` to the permissions of the open regular file `fd` (fchmod,
/// or for a path-only descriptor its /proc/self/fd entry: no read
/// permission needed, no name of the file resolved); EPERM for anything
/// else.
[[nodiscard]] std::error_code add_permissions(int fd, unsigned bits);
/// Takes the exclusive advisory lock (flock) of the open file `fd` without
/// waiting: EWOULDBLOCK when another open file description holds it. The
/// lock goes with the last descriptor of this open.
[[nodiscard]] std::error_code lock_exclusively(int fd);
/// Takes the shared advisory lock of `fd` in the same way: EWOULDBLOCK
/// while another open file description holds it exclusively; shared
/// holders do not keep each other out. A path-only descriptor gives EBADF.
[[nodiscard]] std::error_code lock_shared(int fd);

/// Writes all `count` bytes, repeating write(2) after short writes and
/// EINTR; the error is that of the write that failed (ENOSPC, EIO...).
[[nodiscard]] std::error_code write_native_file(int fd, const char* data, std::size_t count);

/// One read(2) of up to `count` bytes, retried on EINTR; `bytes_read` is 0
/// at end of file.
[[nodiscard]] std::error_code read_native_file(int fd, char* buffer, std::size_t count,
                                               std::size_t& bytes_read);
/// lseek to `offset`, then as read_native_file.
[[nodiscard]] std::error_code read_native_file_slice(int fd, char* buffer, std::size_t count,
                                                     std::uint64_t offset, std::size_t& bytes_read);

/// Cuts the open file to 0 bytes and moves its position to the start.
[[nodiscard]] std::error_code empty_file(int fd);
/// Writes the file's data to its storage (fdatasync).
[[nodiscard]] std::error_code sync_file(int fd);
/// Writes the open file's data and status, or the open directory's entries,
/// to its storage (fsync); EBADF for a path-only descriptor.
[[nodiscard]] std::error_code sync_all(int fd);
/// Writes everything changed on the file system that holds the open file
/// or directory `fd` to its storage (syncfs): all files of all processes,
/// so that one call covers every file a run wrote there. EBADF for a
/// path-only descriptor.
[[nodiscard]] std::error_code sync_file_system(int fd);
/// Starts writing the file's changed data to its storage without waiting
/// for it (sync_file_range), so that a later sync_file has less to wait for.
[[nodiscard]] std::error_code start_writeback(int fd);
/// The effective user id, for checking who owns a file.
[[nodiscard]] std::uint32_t effective_user();
/// How many descriptors the process may have open (the soft RLIMIT_NOFILE);
/// UINT64_MAX when unlimited or unknown.
[[nodiscard]] std::uint64_t open_file_limit();

/// The current directory: $PWD when it names the same directory as ".",
/// else getcwd.
[[nodiscard]] std::error_code current_path(small_vector_impl<char>& result);
/// chdir(2).
[[nodiscard]] std::error_code set_current_path(const twine& path);
/// Prefixes the current directory to a relative path, in place.
[[nodiscard]] std::error_code make_absolute(small_vector_impl<char>& path);
/// Prefixes `current_directory` to a relative path, in place.
void make_absolute(const twine& current_directory, small_vector_impl<char>& path);

namespace detail {
/// The file_type that the S_IFMT bits of a mode stand for (type_unknown
/// for none of them).
[[nodiscard]] file_type type_from_mode(unsigned mode);
}  // namespace detail

/// One entry of a directory iteration.
struct directory_entry {
  std::string path;
  file_type type = file_type::type_unknown;  ///< from the directory read
  bool follow_symlinks = true;

  /// stat or lstat of the entry's path, as the iterator was told.
  [[nodiscard]] std::error_code status(file_status& result) const;
};

namespace detail {
struct dir_iter_state;
struct rec_dir_iter_state;
}  // namespace detail

/// Iterates over the entries of one directory ("." and ".." are skipped),
/// in the order readdir delivers them. The default iterator is the end.
class directory_iterator {
 public:
  directory_iterator() = default;
  directory_iterator(const twine& path, std::error_code& ec, bool follow_symlinks = true);

  /// Moves to the next entry; at the end the iterator equals the default one.
  directory_iterator& increment(std::error_code& ec);
  const directory_entry& operator*() const;
  const directory_entry* operator->() const { return &**this; }
  friend bool operator==(const directory_iterator& a, const directory_iterator& b);

 private:
  std::shared_ptr<detail::dir_iter_state> state_;
};

/// Constructed only to learn whether a directory has any entry: it equals
/// the default iterator for an empty or unreadable directory.
class recursive_directory_iterator {
 public:
  recursive_directory_iterator() = default;
  recursive_directory_iterator(const twine& path, std::error_code& ec, bool follow_symlinks = true);
  friend bool operator==(const recursive_directory_iterator& a,
                         const recursive_directory_iterator& b);

 private:
  std::shared_ptr<detail::rec_dir_iter_state> state_;
};

}  // namespace core::fs
