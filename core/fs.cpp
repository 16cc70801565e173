#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/error_code.h"
#include "core/unique_fd.h"

namespace core::fs {

namespace {

constexpr std::string_view dot = ".";

bool is_separator(char c) { return c == '/'; }

/// Length of the root name ("//net"), 0 when the path has none.
std::size_t root_name_length(std::string_view path) {
  if (path.size() <= 2 || !is_separator(path[0]) || !is_separator(path[1]) ||
      is_separator(path[2])) {
    return 0;
  }
  const std::size_t next = path.find('/', 2);
  return next == std::string_view::npos ? path.size() : next;
}

/// Position of the root directory, npos when the path has none.
std::size_t root_directory_position(std::string_view path) {
  const std::size_t name_length = root_name_length(path);
  if (name_length < path.size() && is_separator(path[name_length])) return name_length;
  return std::string_view::npos;
}

/// Position of the last component. A trailing separator after a
/// non-root component reads as a final "." and gives the separator's
/// position with `trailing_dot` set.
std::size_t filename_position(std::string_view path, bool& trailing_dot) {
  trailing_dot = false;
  if (path.empty()) return 0;
  const std::size_t name_length = root_name_length(path);
  if (is_separator(path.back())) {
    const std::size_t last = path.find_last_not_of('/');
    if (last == std::string_view::npos) return 0;     // only the root directory
    if (last + 1 == name_length) return name_length;  // "//net/": its root directory
    trailing_dot = true;
    return path.size() - 1;
  }
  const std::size_t separator = path.rfind('/');
  if (separator == std::string_view::npos || separator < name_length) return 0;
  return separator + 1;
}

/// A NUL-terminated rendering of `path` for system calls.
const char* c_path(const twine& path, small_vector_impl<char>& buffer) {
  return path.to_null_terminated(buffer).data();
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

// DTTOIF turns a d_type into the file-type bits of a mode; DT_UNKNOWN
// becomes 0, which reads as type_unknown.
file_type type_from_dirent(unsigned char d_type) {
  return type_from_mode(static_cast<mode_t>(DTTOIF(d_type)));
}

/// Fills `result` from a stat call's outcome and returns the error.
std::error_code fill_status(int rc, const struct stat& st, file_status& result) {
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

/// mkdir(2); EEXIST counts as success with `ignore_existing`.
std::error_code make_directory(const char* name, bool ignore_existing, unsigned permissions) {
  if (::mkdir(name, static_cast<mode_t>(permissions)) == 0) return {};
  if (errno == EEXIST && ignore_existing) return {};
  return last_errno_code();
}

/// make_directory of the first `length` characters of `text`, which must be
/// followed by at least one writable character.
std::error_code make_directory_prefix(char* text, std::size_t length, bool ignore_existing,
                                      unsigned permissions) {
  const char saved = text[length];
  text[length] = '\0';
  const std::error_code ec = make_directory(text, ignore_existing, permissions);
  text[length] = saved;
  return ec;
}

std::error_code make_directories(char* text, std::size_t length, bool ignore_existing,
                                 unsigned permissions) {
  std::error_code ec = make_directory_prefix(text, length, ignore_existing, permissions);
  if (ec != std::errc::no_such_file_or_directory) return ec;
  const std::size_t parent_length = path::parent_path({text, length}).size();
  if (parent_length == 0) return ec;
  if (auto parent_ec = make_directories(text, parent_length, ignore_existing, permissions)) {
    return parent_ec;
  }
  return make_directory_prefix(text, length, ignore_existing, permissions);
}

/// Removes everything below the directory `dir` without following links.
std::error_code remove_contents(const twine& dir, bool ignore_errors) {
  std::error_code ec;
  directory_iterator it(dir, ec, /*follow_symlinks=*/false);
  // An unreadable or missing directory simply has nothing to remove here.
  for (const directory_iterator last; it != last;) {
    file_status entry_status;
    if (auto status_ec = it->status(entry_status); status_ec && !ignore_errors) {
      return status_ec;
    }
    if (entry_status.type == file_type::directory_file) {
      if (auto inner_ec = remove_contents(it->path, ignore_errors); inner_ec && !ignore_errors) {
        return inner_ec;
      }
    }
    if (auto remove_ec = remove(it->path, /*ignore_non_existing=*/true);
        remove_ec && !ignore_errors) {
      return remove_ec;
    }
    if (it.increment(ec); ec) {
      // A directory that cannot be read further would repeat the error.
      if (!ignore_errors) return ec;
      break;
    }
  }
  return {};
}

bool proc_self_fd_readable() {
  static const bool readable = ::access("/proc/self/fd", R_OK) == 0;
  return readable;
}

void append_real_path(int fd, const twine& path, small_vector_impl<char>& real_path) {
  char resolved[PATH_MAX];
  if (proc_self_fd_readable()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, resolved, sizeof resolved);
    if (length > 0) real_path.append(std::string_view(resolved, static_cast<std::size_t>(length)));
    return;
  }
  small_vector<char, 128> buffer;
  if (::realpath(c_path(path, buffer), resolved) != nullptr) {
    real_path.append(std::string_view(resolved));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lexical path functions

namespace path {

const_iterator begin(std::string_view path) {
  const_iterator it;
  it.path_ = path;
  if (path.empty()) return it;
  if (const std::size_t name_length = root_name_length(path); name_length != 0) {
    it.component_ = path.substr(0, name_length);
  } else if (is_separator(path[0])) {
    it.component_ = path.substr(0, 1);
  } else {
    it.component_ = path.substr(0, path.find('/'));
  }
  return it;
}

const_iterator end(std::string_view path) {
  const_iterator it;
  it.path_ = path;
  it.position_ = path.size();
  return it;
}

const_iterator& const_iterator::operator++() {
  const bool was_root_name =
      position_ == 0 && component_.size() == root_name_length(path_) && !component_.empty();
  const bool was_root_directory =
      component_.size() == 1 && is_separator(component_[0]) &&
      static_cast<std::size_t>(component_.data() - path_.data()) == root_directory_position(path_);
  position_ += component_.size();
  if (position_ >= path_.size()) {
    position_ = path_.size();
    component_ = {};
    return *this;
  }
  if (was_root_name) {
    component_ = path_.substr(position_, 1);
    return *this;
  }
  while (position_ < path_.size() && is_separator(path_[position_])) ++position_;
  if (position_ == path_.size()) {
    if (was_root_directory) {
      component_ = {};
      return *this;
    }
    // A trailing separator reads as a final "." component.
    --position_;
    component_ = dot;
    return *this;
  }
  const std::size_t next = path_.find('/', position_);
  component_ = path_.substr(position_, next == std::string_view::npos ? next : next - position_);
  return *this;
}

void append(small_vector_impl<char>& path, const twine& a, const twine& b, const twine& c,
            const twine& d) {
  for (const twine* component : {&a, &b, &c, &d}) {
    small_vector<char, 128> scratch;
    std::string_view text = component->to_string_ref(scratch);
    if (text.empty()) continue;
    // Appending a view of the buffer itself would read freed storage if the
    // buffer grows.
    if (text.data() >= path.data() && text.data() < path.data() + path.capacity()) {
      scratch.assign(text);
      text = as_string_view(scratch);
    }
    if (!path.empty() && is_separator(path.back())) {
      const std::size_t first = text.find_first_not_of('/');
      if (first == std::string_view::npos) continue;
      path.append(text.substr(first));
      continue;
    }
    if (!path.empty() && !is_separator(text.front())) path.push_back('/');
    path.append(text);
  }
}

std::string_view filename(std::string_view path) {
  bool trailing_dot;
  const std::size_t position = filename_position(path, trailing_dot);
  if (trailing_dot) return dot;
  if (position == 0 && has_root_name(path)) return root_name(path);
  if (position == root_directory_position(path)) return path.substr(position, 1);
  return path.substr(position);
}

std::string_view parent_path(std::string_view path) {
  bool trailing_dot;
  std::size_t end = filename_position(path, trailing_dot);
  const bool filename_was_separator = end < path.size() && is_separator(path[end]);
  const std::size_t root_directory = root_directory_position(path);
  while (end > 0 && is_separator(path[end - 1]) &&
         (root_directory == std::string_view::npos || end - 1 > root_directory)) {
    --end;
  }
  if (end == root_directory && !filename_was_separator) {
    return path.substr(0, root_directory + 1);
  }
  return path.substr(0, end);
}

void remove_filename(small_vector_impl<char>& path) {
  path.set_size(parent_path(as_string_view(path)).size());
}

std::string_view stem(std::string_view path) {
  const std::string_view name = filename(path);
  if (name == "." || name == "..") return name;
  return name.substr(0, name.rfind('.'));
}

std::string_view extension(std::string_view path) {
  const std::string_view name = filename(path);
  if (name == "." || name == "..") return {};
  const std::size_t dot_position = name.rfind('.');
  return dot_position == std::string_view::npos ? std::string_view() : name.substr(dot_position);
}

std::string_view root_name(std::string_view path) { return path.substr(0, root_name_length(path)); }

std::string_view root_directory(std::string_view path) {
  const std::size_t position = root_directory_position(path);
  return position == std::string_view::npos ? std::string_view() : path.substr(position, 1);
}

std::string_view root_path(std::string_view path) {
  return path.substr(0, root_name(path).size() + root_directory(path).size());
}

std::string_view relative_path(std::string_view path) {
  return path.substr(root_path(path).size());
}

bool has_root_name(std::string_view path) { return !root_name(path).empty(); }
bool has_root_directory(std::string_view path) { return !root_directory(path).empty(); }
bool is_absolute(std::string_view path) { return has_root_directory(path); }
bool is_relative(std::string_view path) { return !is_absolute(path); }

bool remove_dots(small_vector_impl<char>& path, bool remove_dot_dot) {
  const std::string_view text = as_string_view(path);
  const std::string_view root = root_path(text);
  const bool absolute = !root.empty();
  const std::string_view rest = text.substr(root.size());

  small_vector<std::string_view, 16> kept;
  bool changed = !rest.empty() && is_separator(rest.back());
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t stop = rest.find('/', start);
    if (stop == std::string_view::npos) stop = rest.size();
    const std::string_view component = rest.substr(start, stop - start);
    start = stop + 1;
    if (component.empty() || component == ".") {
      // The empty component after a trailing separator is already counted.
      if (!(component.empty() && stop == rest.size())) changed = true;
      continue;
    }
    if (remove_dot_dot && component == "..") {
      changed = true;
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(component);
      }
      continue;
    }
    kept.push_back(component);
  }
  if (!changed) return false;

  small_vector<char, 128> normalised(root);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) normalised.push_back('/');
    normalised.append(kept[i]);
  }
  path.assign(as_string_view(normalised));
  return true;
}

}  // namespace path

// ---------------------------------------------------------------------------
// Status

std::error_code status(const twine& path, file_status& result, bool follow) {
  small_vector<char, 128> buffer;
  struct stat st;
  const char* name = c_path(path, buffer);
  const int rc = follow ? ::stat(name, &st) : ::lstat(name, &st);
  return fill_status(rc, st, result);
}

std::error_code status(int fd, file_status& result) {
  struct stat st;
  const int rc = ::fstat(fd, &st);
  return fill_status(rc, st, result);
}

std::error_code is_directory(const twine& path, bool& result) {
  file_status st;
  const std::error_code ec = status(path, st);
  result = !ec && st.type == file_type::directory_file;
  return ec;
}

std::error_code access(const twine& path, access_mode mode) {
  small_vector<char, 128> buffer;
  const char* name = c_path(path, buffer);
  int system_mode = F_OK;
  if (mode == access_mode::write) system_mode = W_OK;
  if (mode == access_mode::execute) system_mode = R_OK | X_OK;
  if (::access(name, system_mode) != 0) return last_errno_code();
  if (mode == access_mode::execute) {
    // access(2) grants execute on directories and, for root, on any file.
    file_status st;
    if (auto ec = status(name, st)) return ec;
    if (st.type != file_type::regular_file) return errno_code(EACCES);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Creation and removal

std::error_code create_directory(const twine& path, bool ignore_existing, unsigned permissions) {
  small_vector<char, 128> buffer;
  return make_directory(c_path(path, buffer), ignore_existing, permissions);
}

std::error_code create_directories(const twine& path, bool ignore_existing, unsigned permissions) {
  // Parents are created by cutting the one rendered path with a NUL.
  small_vector<char, 128> buffer;
  path.to_vector(buffer);
  const std::size_t length = buffer.size();
  buffer.push_back('\0');
  return make_directories(buffer.data(), length, ignore_existing, permissions);
}

std::error_code remove(const twine& path, bool ignore_non_existing) {
  small_vector<char, 128> buffer;
  const char* name = c_path(path, buffer);
  struct stat st;
  if (::lstat(name, &st) != 0) {
    if (errno == ENOENT && ignore_non_existing) return {};
    return last_errno_code();
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return errno_code(EPERM);
  }
  if (::remove(name) != 0) {
    if (errno == ENOENT && ignore_non_existing) return {};
    return last_errno_code();
  }
  return {};
}

std::error_code remove_directories(const twine& path, bool ignore_errors) {
  small_vector<char, 128> buffer;
  const std::string_view name = path.to_string_ref(buffer);
  // Only a real directory has contents to remove: a link to a directory is
  // removed itself, and what it points to stays.
  file_status st;
  if (!status(name, st, /*follow=*/false) && st.type == file_type::directory_file) {
    if (auto ec = remove_contents(name, ignore_errors); ec && !ignore_errors) return ec;
  }
  if (auto ec = remove(name, /*ignore_non_existing=*/true); ec && !ignore_errors) return ec;
  return {};
}

std::error_code create_link(const twine& target, const twine& link_path) {
  small_vector<char, 128> target_buffer, link_buffer;
  if (::symlink(c_path(target, target_buffer), c_path(link_path, link_buffer)) != 0) {
    return last_errno_code();
  }
  return {};
}

std::error_code copy_file(const twine& from, const twine& to) {
  int opened = -1;
  if (auto ec = open_file_for_read(from, opened)) return ec;
  const unique_fd source(opened);

  // Truncating the destination would destroy the source when both name the
  // same file.
  file_status source_status, destination_status;
  if (!status(source.get(), source_status) && !status(to, destination_status) &&
      source_status.id() == destination_status.id()) {
    return errno_code(EINVAL);
  }

  if (auto ec =
          open_file(to, opened, creation_disposition::create_always, fa_write, of_none, 0666)) {
    return ec;
  }
  const unique_fd destination(opened);

  constexpr std::size_t chunk_size = 8 * 1024 * 1024;
  const auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
  std::error_code ec;
  for (;;) {
    std::size_t count = 0;
    ec = read_native_file(source.get(), chunk.get(), chunk_size, count);
    if (ec || count == 0) break;
    ec = write_native_file(destination.get(), chunk.get(), count);
    if (ec) break;
  }
  return ec;
}

// ---------------------------------------------------------------------------
// Descriptors

std::error_code open_file(const twine& path, int& fd, creation_disposition disposition,
                          unsigned access, unsigned flags, unsigned mode) {
  int open_flags = 0;
  switch (disposition) {
    case creation_disposition::create_always: open_flags = O_CREAT | O_TRUNC; break;
    case creation_disposition::create_new: open_flags = O_CREAT | O_EXCL; break;
    case creation_disposition::open_existing: break;
    case creation_disposition::open_always: open_flags = O_CREAT; break;
  }
  if ((access & fa_read) && (access & fa_write)) {
    open_flags |= O_RDWR;
  } else if (access & fa_write) {
    open_flags |= O_WRONLY;
  } else {
    open_flags |= O_RDONLY;
  }
  if (flags & of_append) {
    open_flags = (open_flags & ~(O_TRUNC | O_EXCL)) | O_APPEND | O_CREAT;
  }
  if (!(flags & of_child_inherit)) open_flags |= O_CLOEXEC;

  small_vector<char, 128> buffer;
  const char* name = c_path(path, buffer);
  do {
    fd = ::open(name, open_flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code ec = last_errno_code();
    fd = -1;
    return ec;
  }
  return {};
}

std::error_code open_file_for_read(const twine& path, int& fd, unsigned flags,
                                   small_vector_impl<char>* real_path) {
  if (auto ec = open_file(path, fd, creation_disposition::open_existing, fa_read, flags, 0666)) {
    return ec;
  }
  if (real_path != nullptr) {
    real_path->clear();
    append_real_path(fd, path, *real_path);
  }
  return {};
}

std::error_code close_file(int& fd) {
  const int closing = fd;
  fd = -1;
  return close_descriptor(closing);
}

std::error_code add_permissions(int fd, unsigned bits) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_errno_code();
  if (!S_ISREG(st.st_mode)) return errno_code(EPERM);
  const mode_t mode = (st.st_mode & 07777) | static_cast<mode_t>(bits);
  if (::fchmod(fd, mode) == 0) return {};
  if (errno != EBADF) return last_errno_code();
  // A path-only descriptor (O_PATH) cannot be changed through itself; its
  // entry below /proc/self/fd leads to the very file it holds, whatever
  // names that file has meanwhile.
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  if (::fchmodat(AT_FDCWD, name, mode, 0) != 0) return last_errno_code();
  return {};
}

std::error_code write_native_file(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_errno_code();
    }
    // write(2) reports no progress only for a count of 0; never spin on it.
    if (written == 0) return errno_code(EIO);
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return {};
}

std::error_code read_native_file(int fd, char* buffer, std::size_t count, std::size_t& bytes_read) {
  for (;;) {
    errno = 0;
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) {
      bytes_read = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_errno_code();
  }
}

std::error_code read_native_file_slice(int fd, char* buffer, std::size_t count,
                                       std::uint64_t offset, std::size_t& bytes_read) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_errno_code();
  return read_native_file(fd, buffer, count, bytes_read);
}

// ---------------------------------------------------------------------------
// Open files

std::error_code empty_file(int fd) {
  if (::ftruncate(fd, 0) != 0) return last_errno_code();
  if (::lseek(fd, 0, SEEK_SET) < 0) return last_errno_code();
  return {};
}

std::error_code sync_file(int fd) {
  if (::fdatasync(fd) != 0) return last_errno_code();
  return {};
}

std::error_code start_writeback(int fd) {
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return last_errno_code();
  return {};
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// ---------------------------------------------------------------------------
// Current directory

std::error_code current_path(small_vector_impl<char>& result) {
  result.clear();
  // $PWD keeps the user's spelling (symbolic links included) as long as it
  // still names the current directory.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && path::is_absolute(pwd)) {
    file_status pwd_status, dot_status;
    if (!status(pwd, pwd_status) && !status(".", dot_status) &&
        pwd_status.id() == dot_status.id()) {
      result.append(std::string_view(pwd));
      return {};
    }
  }
  result.reserve(4096);
  for (;;) {
    if (::getcwd(result.data(), result.capacity()) != nullptr) {
      result.set_size(std::strlen(result.data()));
      return {};
    }
    // glibc reports a buffer that is too short with ERANGE.
    if (errno != ENOMEM && errno != ERANGE) {
      const std::error_code ec = last_errno_code();
      result.clear();
      return ec;
    }
    result.reserve(result.capacity() * 2);
  }
}

std::error_code set_current_path(const twine& path) {
  small_vector<char, 128> buffer;
  if (::chdir(c_path(path, buffer)) != 0) return last_errno_code();
  return {};
}

void make_absolute(const twine& current_directory, small_vector_impl<char>& path) {
  const std::string_view text = as_string_view(path);
  if (path::has_root_directory(text)) return;

  small_vector<char, 128> current_buffer;
  const std::string_view current = current_directory.to_string_ref(current_buffer);
  small_vector<char, 128> result;
  if (!path::has_root_name(text)) {
    result.append(current);
    path::append(result, text);
  } else {
    const std::string_view name = path::root_name(text);
    const std::string_view directory = path::root_directory(current);
    const std::string_view current_relative = path::relative_path(current);
    const std::string_view relative = path::relative_path(text);
    path::append(result, name, directory, current_relative, relative);
  }
  path.assign(as_string_view(result));
}

std::error_code make_absolute(small_vector_impl<char>& path) {
  if (path::is_absolute(as_string_view(path))) return {};
  small_vector<char, 128> current;
  if (auto ec = current_path(current)) return ec;
  make_absolute(current, path);
  return {};
}

// ---------------------------------------------------------------------------
// Directory iteration

std::error_code directory_entry::status(file_status& result) const {
  return fs::status(path, result, follow_symlinks);
}

namespace detail {

struct dir_iter_state {
  DIR* handle = nullptr;
  directory_entry entry;

  ~dir_iter_state() { close(); }
  void close() {
    if (handle != nullptr) ::closedir(handle);
    handle = nullptr;
  }
};

struct rec_dir_iter_state {
  std::vector<directory_iterator> stack;
};

}  // namespace detail

directory_iterator::directory_iterator(const twine& path, std::error_code& ec,
                                       bool follow_symlinks) {
  small_vector<char, 128> buffer;
  const std::string_view name = path.to_null_terminated(buffer);
  DIR* handle = ::opendir(name.data());
  if (handle == nullptr) {
    ec = last_errno_code();
    return;
  }
  state_ = std::make_shared<detail::dir_iter_state>();
  state_->handle = handle;
  // "dir/." so that every entry's path is the parent of this one joined
  // with the entry's name.
  small_vector<char, 128> start(name);
  path::append(start, ".");
  state_->entry.path.assign(start.data(), start.size());
  state_->entry.follow_symlinks = follow_symlinks;
  increment(ec);
}

directory_iterator& directory_iterator::increment(std::error_code& ec) {
  ec.clear();
  if (!state_ || state_->handle == nullptr) return *this;
  directory_entry& entry = state_->entry;
  for (;;) {
    errno = 0;
    const dirent* next = ::readdir(state_->handle);
    if (next == nullptr) {
      if (errno != 0) {
        ec = last_errno_code();
        return *this;
      }
      state_->close();
      entry.path.clear();
      return *this;
    }
    const std::string_view name = next->d_name;
    if (name == "." || name == "..") continue;
    small_vector<char, 128> joined(path::parent_path(entry.path));
    path::append(joined, name);
    entry.path.assign(joined.data(), joined.size());
    entry.type = type_from_dirent(next->d_type);
    return *this;
  }
}

const directory_entry& directory_iterator::operator*() const {
  assert(state_ && "dereferencing the end iterator");
  return state_->entry;
}

bool operator==(const directory_iterator& a, const directory_iterator& b) {
  if (a.state_ == b.state_) return true;
  if (!a.state_) return b.state_->entry.path.empty();
  if (!b.state_) return a.state_->entry.path.empty();
  return a.state_->entry.path == b.state_->entry.path;
}

recursive_directory_iterator::recursive_directory_iterator(const twine& path, std::error_code& ec,
                                                           bool follow_symlinks) {
  directory_iterator first(path, ec, follow_symlinks);
  if (first == directory_iterator()) return;
  state_ = std::make_shared<detail::rec_dir_iter_state>();
  state_->stack.push_back(std::move(first));
}

bool operator==(const recursive_directory_iterator& a, const recursive_directory_iterator& b) {
  const auto at_end = [](const recursive_directory_iterator& it) {
    return !it.state_ || it.state_->stack.empty() ||
           it.state_->stack.back() == directory_iterator();
  };
  if (a.state_ == b.state_) return true;
  return at_end(a) && at_end(b);
}

}  // namespace core::fs
