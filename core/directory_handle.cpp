#include "core/directory_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

file_type type_from_mode(mode_t mode) {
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
  result.type = type_from_mode(st.st_mode);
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

std::atomic<void (*)()> removal_climb_hook = nullptr;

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
  directory_handle child;  ///< a directory with entries, to be entered next
  unique_id child_id;
  bool removed = false;    ///< an entry was removed
  bool remaining = false;  ///< an entry could not be removed
  bool stop = false;       ///< a failure ends the whole removal
};

/// Whether the entry is a device, FIFO or socket; its type is asked for
/// when the directory read did not tell.
bool is_special(const directory_handle& directory, const dirent64& entry) {
  file_type type = entry_type(entry);
  if (type == file_type::type_unknown) {
    file_status found;
    // A failed look leaves the type status_error: not special, and the
    // removal that follows reports the failure.
    (void)directory.status(entry.d_name, found);
    type = found.type;
  }
  return type == file_type::block_file || type == file_type::character_file ||
         type == file_type::fifo_file || type == file_type::socket_file;
}

/// Removes the entry `name` of `directory`, which d_type calls `type`: a
/// non-directory is unlinked, a directory only when empty (ENOTEMPTY tells
/// the caller to enter it).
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
scan_t scan(const directory_handle& directory, const unique_id& directory_id, char* buffer,
            const std::vector<unique_id>& given_up, removal_option options,
            const removal_filter* filter, std::error_code& first_error) {
  scan_t result;
  const auto fail = [&](std::error_code ec) {
    keep_first(first_error, ec);
    result.remaining = true;
    result.stop = has(options, removal_option::stop_at_first_error);
  };
  directory_reader reader(directory.descriptor(), buffer, removal_buffer_size);
  while (const dirent64* entry = reader.next()) {
    if (has(options, removal_option::keep_special_files) && is_special(directory, *entry)) {
      fail(errno_code(EPERM));
      if (result.stop) return result;
      continue;
    }
    // What the filter allowed is known by its identity from here on.
    unique_id allowed;
    if (filter != nullptr) {
      file_status status;
      if (const std::error_code ec = directory.status(entry->d_name, status)) {
        if (ec == std::errc::no_such_file_or_directory) continue;
        fail(ec);
        if (result.stop) return result;
        continue;
      }
      if (!filter->may_remove(directory_id, status)) {
        result.remaining = true;
        continue;
      }
      allowed = status.id();
    }
    const int error = remove_entry(directory.descriptor(), entry->d_name, entry->d_type);
    if (error == 0) {
      result.removed = true;
      continue;
    }
    if (error == ENOENT) continue;
    if (error != ENOTEMPTY) {
      fail(errno_code(error));
      if (result.stop) return result;
      continue;
    }
    directory_handle child;
    unique_id id;
    std::error_code ec = directory.open_directory(entry->d_name, child);
    if (!ec) ec = identity(child.descriptor(), id);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) {
      fail(ec);
      if (result.stop) return result;
      continue;
    }
    if (std::find(given_up.begin(), given_up.end(), id) != given_up.end() ||
        (filter != nullptr && id != allowed)) {
      result.remaining = true;
      continue;
    }
    result.child = std::move(child);
    result.child_id = id;
    return result;
  }
  if (reader.error()) fail(reader.error());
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

namespace detail {

void set_removal_climb_hook(void (*hook)()) { removal_climb_hook = hook; }

}  // namespace detail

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

std::error_code directory_handle::remove_contents(removal_option options) const {
  removal_reserve reserve;
  if (const std::error_code ec = reserve.reserve()) return ec;
  return remove_contents(reserve, options);
}

std::error_code directory_handle::remove_contents(removal_reserve& reserve,
                                                  removal_option options) const {
  return remove_filtered(reserve, options, nullptr);
}

std::error_code directory_handle::remove_contents(removal_reserve& reserve,
                                                  const removal_filter& filter) const {
  return remove_filtered(reserve, removal_option::none, &filter);
}

std::error_code directory_handle::remove_filtered(removal_reserve& reserve, removal_option options,
                                                  const removal_filter* filter) const {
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
  directory_handle current_directory(duplicate_descriptor(descriptor()));
  if (!current_directory.is_open()) return last_errno_code();
  unique_id current_id;
  if (auto ec = fs::identity(current_directory.descriptor(), current_id)) return ec;
  std::error_code first_error;
  int scans = 0;
  for (;;) {
    scan_t found = scan(current_directory, current_id, reserve.buffer_.get(), given_up, options,
                        filter, first_error);
    if (found.stop) return first_error;
    if (found.child.is_open()) {
      if (!push(parents, current_id)) return errno_code(ENOMEM);
      current_directory = std::move(found.child);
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
    if (void (*const hook)() = removal_climb_hook.load()) hook();
    directory_handle parent;
    if (auto ec = current_directory.open_parent(parent)) return ec;
    unique_id parent_id;
    if (auto ec = fs::identity(parent.descriptor(), parent_id)) return ec;
    if (parent_id != parents.back()) return errno_code(ENOENT);
    parents.pop_back();
    current_directory = std::move(parent);
    current_id = parent_id;
  }
}

std::error_code directory_handle::find_replaceable_ancestor(bool& found) const {
  directory_handle current_directory(duplicate_descriptor(descriptor()));
  if (!current_directory.is_open()) return last_errno_code();
  file_status current_status;
  if (auto ec = fs::status(current_directory.descriptor(), current_status)) return ec;
  for (;;) {
    if (others_can_replace_entries(current_status)) {
      found = true;
      return {};
    }
    directory_handle parent;
    if (auto ec = current_directory.open_path("..", parent, open_option::follow_link)) return ec;
    file_status parent_status;
    if (auto ec = fs::status(parent.descriptor(), parent_status)) return ec;
    // The root is its own parent.
    if (parent_status.id() == current_status.id()) {
      found = false;
      return {};
    }
    current_directory = std::move(parent);
    current_status = parent_status;
  }
}

directory_reader::directory_reader(int directory, char* buffer, std::size_t size)
    : directory_(directory), buffer_(buffer), size_(size) {
  if (::lseek(directory_, 0, SEEK_SET) < 0) error_ = last_errno_code();
}

const dirent64* directory_reader::next() {
  if (error_) return nullptr;
  for (;;) {
    if (position_ == filled_) {
      const ssize_t n =
          retry_after_signal(-1, [&] { return ::getdents64(directory_, buffer_, size_); });
      if (n < 0) {
        error_ = last_errno_code();
        return nullptr;
      }
      if (n == 0) return nullptr;
      filled_ = static_cast<std::size_t>(n);
      position_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + position_);
    position_ += entry->d_reclen;
    const std::string_view name = entry_name(*entry);
    if (name != "." && name != "..") return entry;
  }
}

std::string_view entry_name(const dirent64& entry) { return entry.d_name; }

// DTTOIF turns a d_type into the file-type bits of a mode; DT_UNKNOWN
// becomes 0, which reads as type_unknown.
file_type entry_type(const dirent64& entry) {
  return type_from_mode(static_cast<mode_t>(DTTOIF(entry.d_type)));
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

std::error_code lock_exclusively(int fd) {
  if (retry_after_signal(-1, [&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code removal_reserve::reserve() {
  for (unique_fd& spare : spares_) {
    if (spare) continue;
    if (const std::error_code ec =
            open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, spare)) {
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

bool others_can_replace_entries(const file_status& directory) {
  return (directory.permissions & S_IWOTH) != 0 && (directory.permissions & S_ISVTX) == 0;
}

bool others_can_change_link(const file_status& directory, const file_status& link) {
  if ((directory.permissions & S_IWOTH) == 0) return false;
  if ((directory.permissions & S_ISVTX) == 0) return true;
  return link.uid != effective_user() && link.uid != directory.uid;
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
[[nodiscard]] std::error_code walk_step(const directory_handle& directory, const std::string& name,
                                        directory_handle& result) {
  file_status entry_status;
  if (auto ec = directory.status(name, entry_status)) return ec;
  if (entry_status.type == file_type::directory_file) {
    return directory.open_path(name, result);
  }
  if (entry_status.type != file_type::symlink_file) return errno_code(ENOTDIR);
  file_status directory_status;
  if (auto ec = directory.status("", directory_status)) return ec;
  if (others_can_change_link(directory_status, entry_status)) return errno_code(EPERM);
  // Between the look and the open the link can have been replaced only by
  // someone the rule above trusts with it.
  return directory.open_path(name, result, open_option::follow_link);
}

}  // namespace

directory_walk_t walk_directories(
    std::string_view path,
    const std::function<void(const directory_handle&, const std::string&)>& visit) {
  directory_walk_t walk;
  std::vector<std::string> components = components_of(path);
  const char* start = path::is_absolute(path) ? "/" : ".";
  walk.error =
      directory_handle::current().open_path(start, walk.directory, open_option::follow_link);
  if (walk.error) {
    walk.rest = std::move(components);
    return walk;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (visit) visit(walk.directory, components[i]);
    directory_handle next;
    walk.error = walk_step(walk.directory, components[i], next);
    if (walk.error) {
      walk.rest.assign(std::make_move_iterator(components.begin() + static_cast<long>(i)),
                       std::make_move_iterator(components.end()));
      return walk;
    }
    walk.directory = std::move(next);
  }
  return walk;
}

}  // namespace core::fs
