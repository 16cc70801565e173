#include "core/directory_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/directory_reader.h"
#include "core/error_code.h"
#include "core/small_vector.h"

namespace core::fs {
namespace {

/// A NUL-terminated rendering of `name` for a system call.
const char* c_name(const twine& name, small_vector_impl<char>& buffer) {
  return name.to_null_terminated(buffer).data();
}

/// openat(2) below `directory`, repeated after a signal. The one place
/// where the file layer opens anything.
[[nodiscard]] std::error_code open_at(int directory, const char* name, int flags, unsigned mode,
                                      unique_fd& result) {
  const int fd = retry_after_signal(
      -1, [&] { return ::openat(directory, name, flags, static_cast<mode_t>(mode)); });
  if (fd < 0) return last_errno_code();
  result.reset(fd);
  return {};
}

[[nodiscard]] std::error_code open_at(int directory, const twine& name, int flags, unsigned mode,
                                      unique_fd& result) {
  small_vector<char, 128> buffer;
  return open_at(directory, c_name(name, buffer), flags, mode, result);
}

/// Fills `result` from a stat call's outcome and returns the error.
[[nodiscard]] std::error_code fill_status(int rc, const struct stat& st, file_status& result) {
  result = file_status{};
  if (rc != 0) {
    const int error = errno;
    result.type = error == ENOENT ? file_type::file_not_found : file_type::status_error;
    return errno_code(error);
  }
  result.access_time = st.st_atim.tv_sec;
  result.modification_time = st.st_mtim.tv_sec;
  result.uid = st.st_uid;
  result.gid = st.st_gid;
  result.size = static_cast<std::uint64_t>(st.st_size);
  result.type = detail::type_from_mode(st.st_mode);
  result.permissions = static_cast<std::uint16_t>(st.st_mode & 07777);
  result.device = st.st_dev;
  result.link_count = st.st_nlink;
  result.inode = st.st_ino;
  return {};
}

int disposition_flags(creation_disposition disposition) {
  switch (disposition) {
    case creation_disposition::create_always: return O_CREAT | O_TRUNC;
    case creation_disposition::create_new: return O_CREAT | O_EXCL;
    case creation_disposition::open_existing: return 0;
    case creation_disposition::open_always: return O_CREAT;
  }
  return 0;
}

int access_flags(unsigned access) {
  if ((access & fa_read) != 0 && (access & fa_write) != 0) return O_RDWR;
  if ((access & fa_write) != 0) return O_WRONLY;
  return O_RDONLY;
}

int link_flags(open_option options) {
  return has(options, open_option::follow_link) ? 0 : O_NOFOLLOW;
}

/// Checks what an open that did not create its file found, and lets its
/// reads and writes block again.
[[nodiscard]] std::error_code check_opened(int fd, open_option options) {
  if (!has(options, open_option::any_type)) {
    file_status opened;
    if (const std::error_code ec = status(fd, opened)) return ec;
    if (opened.type != file_type::regular_file) return errno_code(EINVAL);
  }
  if (has(options, open_option::may_wait)) return {};
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags == -1 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return last_errno_code();
  }
  return {};
}

}  // namespace

const directory_handle& directory_handle::current() {
  // AT_FDCWD is no descriptor: the owner never closes it.
  static const directory_handle current_directory{unique_fd(AT_FDCWD)};
  return current_directory;
}

bool directory_handle::is_open() const {
  return descriptor_.get() >= 0 || descriptor_.get() == AT_FDCWD;
}

std::error_code directory_handle::open_directory(const twine& name, directory_handle& result,
                                                 open_option options) const {
  unique_fd opened;
  if (auto ec = open_at(descriptor(), name,
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | link_flags(options), 0, opened)) {
    return ec;
  }
  result = directory_handle(std::move(opened));
  return {};
}

std::error_code directory_handle::sync() const {
  const std::error_code ec = sync_all(descriptor());
  // A path-only descriptor cannot be synced: the directory it stands for is.
  if (ec != std::errc::bad_file_descriptor || !is_open()) return ec;
  directory_handle readable;
  if (auto open_ec = open_directory(".", readable)) return open_ec;
  return sync_all(readable.descriptor());
}

std::error_code directory_handle::open_path(const twine& name, directory_handle& result,
                                            open_option options) const {
  unique_fd opened;
  if (auto ec = open_at(descriptor(), name, O_PATH | O_DIRECTORY | O_CLOEXEC | link_flags(options),
                        0, opened)) {
    return ec;
  }
  result = directory_handle(std::move(opened));
  return {};
}

std::error_code directory_handle::open_entry(const twine& name, unique_fd& result) const {
  return open_at(descriptor(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, result);
}

std::error_code directory_handle::open_parent(directory_handle& result) const {
  return open_directory("..", result);
}

std::error_code directory_handle::open_file(const twine& name, unique_fd& result,
                                            creation_disposition disposition, unsigned access,
                                            unsigned mode, open_option options) const {
  int flags = disposition_flags(disposition) | access_flags(access) | link_flags(options);
  if (has(options, open_option::append)) {
    flags = (flags & ~(O_TRUNC | O_EXCL)) | O_APPEND | O_CREAT;
  }
  if (!has(options, open_option::child_inherit)) flags |= O_CLOEXEC;
  // An exclusive creation opens nothing that was there: the file is new
  // and regular, and the open cannot wait.
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (!exclusive && !has(options, open_option::may_wait)) flags |= O_NONBLOCK;
  unique_fd file;
  if (auto ec = open_at(descriptor(), name, flags, mode, file)) return ec;
  if (!exclusive) {
    if (auto ec = check_opened(file.get(), options)) return ec;
  }
  result = std::move(file);
  return {};
}

std::error_code directory_handle::create_directory(const twine& name, unsigned permissions) const {
  small_vector<char, 128> buffer;
  if (::mkdirat(descriptor(), c_name(name, buffer), static_cast<mode_t>(permissions)) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code directory_handle::make_directory(const twine& name, unsigned permissions,
                                                 directory_handle& result, bool& made) const {
  small_vector<char, 128> buffer;
  const char* text = c_name(name, buffer);
  const std::error_code created = create_directory(text, permissions);
  if (created && created != std::errc::file_exists) return created;
  directory_handle opened;
  if (auto ec = open_path(text, opened)) {
    // Not a directory, or a link: not one to walk into.
    if (ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) {
      return errno_code(EEXIST);
    }
    return ec;
  }
  file_status opened_status;
  if (auto ec = fs::status(opened.descriptor(), opened_status)) return ec;
  if (opened_status.uid != effective_user() || (opened_status.permissions & S_IWOTH) != 0) {
    return errno_code(EEXIST);
  }
  made = !created;
  result = std::move(opened);
  return {};
}

std::error_code directory_handle::create_link(const twine& target, const twine& name) const {
  small_vector<char, 128> target_buffer, name_buffer;
  if (::symlinkat(c_name(target, target_buffer), descriptor(), c_name(name, name_buffer)) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code directory_handle::rename(const twine& from, const twine& to) const {
  small_vector<char, 128> from_buffer, to_buffer;
  if (::renameat(descriptor(), c_name(from, from_buffer), descriptor(), c_name(to, to_buffer)) !=
      0) {
    return last_errno_code();
  }
  return {};
}

std::error_code directory_handle::move_new(const twine& from, const directory_handle& destination,
                                           const twine& to) const {
  small_vector<char, 128> from_buffer, to_buffer;
  if (::renameat2(descriptor(), c_name(from, from_buffer), destination.descriptor(),
                  c_name(to, to_buffer), RENAME_NOREPLACE) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code directory_handle::remove(const twine& name, entry_kind kind,
                                         missing_entry missing) const {
  small_vector<char, 128> buffer;
  const int flags = kind == entry_kind::directory ? AT_REMOVEDIR : 0;
  if (::unlinkat(descriptor(), c_name(name, buffer), flags) == 0) return {};
  if (errno == ENOENT && missing == missing_entry::ignored) return {};
  return last_errno_code();
}

std::error_code directory_handle::status(const twine& name, file_status& result,
                                         open_option options) const {
  small_vector<char, 128> buffer;
  const char* text = c_name(name, buffer);
  const int flags = has(options, open_option::follow_link) ? 0 : AT_SYMLINK_NOFOLLOW;
  struct stat st {};
  // "" is the directory itself.
  const int rc = ::fstatat(descriptor(), *text == '\0' ? "." : text, &st, flags);
  return fill_status(rc, st, result);
}

std::error_code directory_handle::identity(const twine& name, unique_id& result) const {
  file_status found;
  if (auto ec = status(name, found)) return ec;
  result = found.id();
  return {};
}

std::error_code directory_handle::is_empty(bool& result) const {
  char buffer[1024];
  directory_reader reader(descriptor(), buffer, sizeof buffer);
  const bool has_entry = reader.next() != nullptr;
  if (reader.error()) return reader.error();
  result = !has_entry;
  return {};
}

file_type detail::type_from_mode(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return file_type::regular_file;
    case S_IFDIR: return file_type::directory_file;
    case S_IFLNK: return file_type::symlink_file;
    case S_IFBLK: return file_type::block_file;
    case S_IFCHR: return file_type::character_file;
    case S_IFIFO: return file_type::fifo_file;
    case S_IFSOCK: return file_type::socket_file;
    default: return file_type::type_unknown;
  }
}

std::error_code status(int fd, file_status& result) {
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  return fill_status(rc, st, result);
}

std::error_code identity(int fd, unique_id& result) {
  file_status found;
  if (auto ec = status(fd, found)) return ec;
  result = found.id();
  return {};
}

namespace {

std::error_code lock_without_waiting(int fd, int operation) {
  if (retry_after_signal(-1, [&] { return ::flock(fd, operation | LOCK_NB); }) != 0) {
    return last_errno_code();
  }
  return {};
}

}  // namespace

std::error_code lock_exclusively(int fd) { return lock_without_waiting(fd, LOCK_EX); }

std::error_code lock_shared(int fd) { return lock_without_waiting(fd, LOCK_SH); }

}  // namespace core::fs
