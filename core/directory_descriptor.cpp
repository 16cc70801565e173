#include "core/directory_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "core/small_vector.h"

namespace core::fs {
namespace {

const char* c_name(const twine& name, small_vector_impl<char>& buffer) {
  return name.to_null_terminated(buffer).data();
}

std::error_code open_retrying(int directory, const char* name, int flags, unsigned mode,
                              unique_fd& result) {
  int fd;
  do {
    fd = ::openat(directory, name, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_errno_code();
  result.reset(fd);
  return {};
}

std::error_code identify(int fd, unique_id& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_errno_code();
  id = {st.st_dev, st.st_ino};
  return {};
}

/// Reads the entries of an open directory (not path-only) into a caller's
/// buffer with getdents64, from the start, without allocating: "." and
/// ".." are skipped.
class directory_reader {
 public:
  directory_reader(int directory, char* buffer, std::size_t size)
      : directory_(directory), buffer_(buffer), size_(size) {
    if (::lseek(directory_, 0, SEEK_SET) < 0) error_ = last_errno_code();
  }

  std::error_code error() const { return error_; }

  /// The next entry, or null at the end or on a read error (then kept in
  /// error()).
  const dirent64* next() {
    if (error_) return nullptr;
    for (;;) {
      if (position_ == filled_) {
        const ssize_t n = ::getdents64(directory_, buffer_, size_);
        if (n < 0) {
          if (errno == EINTR) continue;
          error_ = last_errno_code();
          return nullptr;
        }
        if (n == 0) return nullptr;
        filled_ = static_cast<std::size_t>(n);
        position_ = 0;
      }
      const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + position_);
      position_ += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  int directory_;
  char* buffer_;
  std::size_t size_;
  std::size_t filled_ = 0;
  std::size_t position_ = 0;
  std::error_code error_;
};

/// Room for one getdents64 call: dozens of entries at least.
constexpr std::size_t removal_buffer_size = 32 * 1024;
/// Levels of a tree whose walk needs no allocation.
constexpr std::size_t reserved_depth = 64;
/// Scans of one directory in a row that may still find something to
/// remove before it is given up: entries that keep coming back must not
/// hold the walk forever.
constexpr int scans_per_visit = 8;

void keep_first(std::error_code& first, std::error_code ec) {
  if (ec && !first) first = ec;
}

/// What one scan of a directory being emptied found.
struct scan_t {
  unique_fd child;  ///< a directory with entries, to be entered next
  unique_id child_id;
  bool removed = false;    ///< an entry was removed
  bool remaining = false;  ///< an entry could not be removed
};

/// Removes the entry `name` of `directory`, which d_type calls
/// `type`: a non-directory is unlinked, a directory only when empty
/// (ENOTEMPTY tells the caller to enter it).
int remove_entry(int directory, const char* name, unsigned char type) {
  if (type != DT_DIR && type != DT_UNKNOWN) {
    if (::unlinkat(directory, name, 0) == 0) return 0;
    if (errno != EISDIR) return errno;
  }
  if (::unlinkat(directory, name, AT_REMOVEDIR) == 0) return 0;
  if (errno != ENOTDIR) return errno == EEXIST ? ENOTEMPTY : errno;
  // DT_UNKNOWN, or replaced since it was read.
  return ::unlinkat(directory, name, 0) == 0 ? 0 : errno;
}

/// One pass over `directory`: removes what it can and stops at the first
/// directory that must be entered.
scan_t scan(int directory, char* buffer, const std::vector<unique_id>& given_up,
            std::error_code& first_error) {
  scan_t result;
  directory_reader reader(directory, buffer, removal_buffer_size);
  while (const dirent64* entry = reader.next()) {
    const int error = remove_entry(directory, entry->d_name, entry->d_type);
    if (error == 0) {
      result.removed = true;
      continue;
    }
    if (error == ENOENT) continue;
    if (error != ENOTEMPTY) {
      keep_first(first_error, errno_code(error));
      result.remaining = true;
      continue;
    }
    unique_fd child;
    unique_id id;
    std::error_code ec = open_directory_at(directory, entry->d_name, child);
    if (!ec) ec = identify(child.get(), id);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) {
      keep_first(first_error, ec);
      result.remaining = true;
      continue;
    }
    if (std::find(given_up.begin(), given_up.end(), id) != given_up.end()) {
      result.remaining = true;
      continue;
    }
    result.child = std::move(child);
    result.child_id = id;
    return result;
  }
  if (reader.error()) {
    keep_first(first_error, reader.error());
    result.remaining = true;
  }
  return result;
}

/// Appends to a vector that is expected to have room; false when it had
/// none and growing it failed.
bool push(std::vector<unique_id>& ids, const unique_id& id) noexcept {
  try {
    ids.push_back(id);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::error_code open_directory(const twine& path, unique_fd& result, bool follow_link) {
  small_vector<char, 128> buffer;
  return open_retrying(AT_FDCWD, c_name(path, buffer),
                       O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW), 0, result);
}

std::error_code open_directory_at(int directory, const twine& name, unique_fd& result) {
  small_vector<char, 128> buffer;
  return open_retrying(directory, c_name(name, buffer), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                       result);
}

std::error_code open_walk_start(std::string_view path, unique_fd& result) {
  return open_retrying(AT_FDCWD, path::is_absolute(path) ? "/" : ".", O_PATH | O_DIRECTORY, 0,
                       result);
}

std::error_code open_walk_step(int directory, const twine& name, bool follow_link,
                               unique_fd& result) {
  small_vector<char, 128> buffer;
  return open_retrying(directory, c_name(name, buffer),
                       O_PATH | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW), 0, result);
}

std::error_code create_directory_at(int directory, const twine& name, unsigned permissions) {
  small_vector<char, 128> buffer;
  if (::mkdirat(directory, c_name(name, buffer), static_cast<mode_t>(permissions)) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code open_file_at(int directory, const twine& name, unique_fd& result,
                             creation_disposition disposition, unsigned access, unsigned mode) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  int flags = O_NOFOLLOW | O_NONBLOCK;
  switch (disposition) {
    case creation_disposition::create_always: flags |= O_CREAT | O_TRUNC; break;
    case creation_disposition::create_new: flags |= O_CREAT | O_EXCL; break;
    case creation_disposition::open_existing: break;
    case creation_disposition::open_always: flags |= O_CREAT; break;
  }
  if ((access & fa_read) != 0 && (access & fa_write) != 0) {
    flags |= O_RDWR;
  } else if ((access & fa_write) != 0) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  small_vector<char, 128> buffer;
  unique_fd file;
  if (auto ec = open_retrying(directory, c_name(name, buffer), flags, mode, file)) return ec;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return last_errno_code();
  if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
  const int status_flags = ::fcntl(file.get(), F_GETFL);
  if (status_flags == -1 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return last_errno_code();
  }
  result = std::move(file);
  return {};
}

std::error_code rename_at(int directory, const twine& from, const twine& to) {
  small_vector<char, 128> from_buffer, to_buffer;
  if (::renameat(directory, c_name(from, from_buffer), directory, c_name(to, to_buffer)) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code remove_at(int directory, const twine& name, bool is_directory,
                          bool ignore_non_existing) {
  small_vector<char, 128> buffer;
  if (::unlinkat(directory, c_name(name, buffer), is_directory ? AT_REMOVEDIR : 0) == 0) return {};
  if (errno == ENOENT && ignore_non_existing) return {};
  return last_errno_code();
}

std::error_code identity_at(int directory, const twine& name, unique_id& result) {
  small_vector<char, 128> buffer;
  const char* text = c_name(name, buffer);
  struct stat st {};
  if (::fstatat(directory, *text == '\0' ? "." : text, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_errno_code();
  }
  result = {st.st_dev, st.st_ino};
  return {};
}

std::error_code identity(int fd, unique_id& result) { return identify(fd, result); }

std::error_code status_at(int directory, const twine& name, file_status& result) {
  // The entry itself, as a path-only descriptor: a link is not followed,
  // and nothing (a FIFO, a device) is opened for use.
  small_vector<char, 128> buffer;
  unique_fd entry;
  if (auto ec = open_retrying(directory, c_name(name, buffer), O_PATH | O_NOFOLLOW, 0, entry)) {
    result = {};
    result.type = file_type::file_not_found;
    if (ec != std::errc::no_such_file_or_directory) result.type = file_type::status_error;
    return ec;
  }
  return status(entry.get(), result);
}

std::error_code is_empty(int directory, bool& result) {
  char buffer[1024];
  directory_reader reader(directory, buffer, sizeof buffer);
  const bool has_entry = reader.next() != nullptr;
  if (reader.error()) return reader.error();
  result = !has_entry;
  return {};
}

std::error_code lock_exclusively(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_errno_code();
  return {};
}

std::error_code removal_reserve::reserve() {
  for (unique_fd& spare : spares_) {
    if (spare) continue;
    if (const std::error_code ec = open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, spare)) {
      return ec;
    }
  }
  try {
    if (!buffer_) buffer_.reset(new char[removal_buffer_size]);
    parents_.reserve(reserved_depth);
    given_up_.reserve(reserved_depth);
  } catch (const std::bad_alloc&) {
    return errno_code(ENOMEM);
  }
  return {};
}

std::error_code remove_contents_at(int directory) {
  removal_reserve reserve;
  if (const std::error_code ec = reserve.reserve()) return ec;
  return remove_contents_at(directory, reserve);
}

std::error_code remove_contents_at(int directory, removal_reserve& reserve) {
  // The walk holds two descriptors at most: the directory being emptied,
  // and the one being entered or returned to.
  for (unique_fd& spare : reserve.spares_) spare.reset();
  if (!reserve.buffer_) return errno_code(ENOMEM);
  std::vector<unique_id>& parents = reserve.parents_;
  std::vector<unique_id>& given_up = reserve.given_up_;
  parents.clear();
  given_up.clear();

  // A directory is entered by its name and left again through its "..";
  // on the way up the walk checks that ".." is still the directory it came
  // from. An emptied directory is removed by the next scan of its parent.
  unique_fd current = duplicate_descriptor(directory);
  if (!current) return last_errno_code();
  unique_id current_id;
  if (auto ec = identify(current.get(), current_id)) return ec;
  std::error_code first_error;
  int scans = 0;
  for (;;) {
    scan_t found = scan(current.get(), reserve.buffer_.get(), given_up, first_error);
    if (found.child) {
      if (!push(parents, current_id)) return errno_code(ENOMEM);
      current = std::move(found.child);
      current_id = found.child_id;
      scans = 0;
      continue;
    }
    // What one scan removed may have hidden entries from it.
    if (found.removed && ++scans < scans_per_visit) continue;
    if (found.removed) keep_first(first_error, errno_code(ENOTEMPTY));
    if ((found.removed || found.remaining) && !parents.empty() && !push(given_up, current_id)) {
      return errno_code(ENOMEM);
    }
    scans = 0;
    if (parents.empty()) return first_error;
    unique_fd parent;
    if (auto ec = open_retrying(current.get(), "..", O_RDONLY | O_DIRECTORY, 0, parent)) return ec;
    unique_id parent_id;
    if (auto ec = identify(parent.get(), parent_id)) return ec;
    if (!(parent_id == parents.back())) return errno_code(ENOENT);
    parents.pop_back();
    current = std::move(parent);
    current_id = parent_id;
  }
}

bool others_can_replace_entries(const file_status& directory) {
  return (directory.permissions & S_IWOTH) != 0 && (directory.permissions & S_ISVTX) == 0;
}

bool others_can_change_link(const file_status& directory, const file_status& link) {
  if ((directory.permissions & S_IWOTH) == 0) return false;
  if ((directory.permissions & S_ISVTX) == 0) return true;
  return link.uid != effective_user() && link.uid != directory.uid;
}

std::error_code find_replaceable_ancestor(int directory, bool& found) {
  unique_fd current = duplicate_descriptor(directory);
  if (!current) return last_errno_code();
  file_status current_status;
  if (auto ec = status(current.get(), current_status)) return ec;
  for (;;) {
    if (others_can_replace_entries(current_status)) {
      found = true;
      return {};
    }
    unique_fd parent;
    if (auto ec = open_retrying(current.get(), "..", O_PATH | O_DIRECTORY, 0, parent)) return ec;
    file_status parent_status;
    if (auto ec = status(parent.get(), parent_status)) return ec;
    // The root is its own parent.
    if (parent_status.id() == current_status.id()) {
      found = false;
      return {};
    }
    current = std::move(parent);
    current_status = parent_status;
  }
}

namespace {

/// The components of `path` below its root, split plainly at '/'; empty
/// and "." components are left out.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> result;
  std::string_view rest = path::relative_path(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!component.empty() && component != ".") result.emplace_back(component);
  }
  return result;
}

/// Opens the directory `name` of `directory` for walking on, following it
/// when it is a symbolic link that no other user can change.
std::error_code walk_step(int directory, const std::string& name, unique_fd& result) {
  unique_fd entry;
  if (auto ec = open_retrying(directory, name.c_str(), O_PATH | O_NOFOLLOW, 0, entry)) return ec;
  file_status entry_status;
  if (auto ec = status(entry.get(), entry_status)) return ec;
  if (entry_status.type == file_type::directory_file) {
    result = std::move(entry);
    return {};
  }
  if (entry_status.type != file_type::symlink_file) return errno_code(ENOTDIR);
  file_status directory_status;
  if (auto ec = status(directory, directory_status)) return ec;
  if (others_can_change_link(directory_status, entry_status)) return errno_code(EPERM);
  unique_fd followed;
  if (auto ec = open_retrying(directory, name.c_str(), O_PATH | O_DIRECTORY, 0, followed)) {
    return ec;
  }
  // Between the two opens the link can have been replaced only by someone
  // the rule above trusts with it.
  result = std::move(followed);
  return {};
}

}  // namespace

std::error_code walk_directories(std::string_view path, directory_walk_t& result) {
  result = {};
  std::vector<std::string> components = components_of(path);
  if (auto ec = open_walk_start(path, result.directory)) {
    result.rest = std::move(components);
    return ec;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    unique_fd next;
    if (const std::error_code ec = walk_step(result.directory.get(), components[i], next)) {
      result.rest.assign(std::make_move_iterator(components.begin() + static_cast<long>(i)),
                         std::make_move_iterator(components.end()));
      return ec;
    }
    result.directory = std::move(next);
  }
  return {};
}

std::error_code make_directory_at(int directory, const twine& name, unsigned permissions,
                                  unique_fd& result, bool& made) {
  small_vector<char, 128> buffer;
  const char* text = c_name(name, buffer);
  made = ::mkdirat(directory, text, static_cast<mode_t>(permissions)) == 0;
  if (!made && errno != EEXIST) return last_errno_code();
  unique_fd opened;
  if (auto ec = open_retrying(directory, text, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, opened)) {
    // Not a directory, or a link: not one to walk into.
    if (ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) {
      return errno_code(EEXIST);
    }
    return ec;
  }
  file_status opened_status;
  if (auto ec = status(opened.get(), opened_status)) return ec;
  if (opened_status.uid != effective_user() || (opened_status.permissions & S_IWOTH) != 0) {
    return errno_code(EEXIST);
  }
  result = std::move(opened);
  return {};
}

}  // namespace core::fs
