/*
 * Wraps Linux file system calls so that failures come back as std::error_code. Calls that take a
 * path either go through the current directory's handle, cwd(), or render the path into a local
 * buffer for the system call. Larger operations are built from the small ones: create_directories
 * retries create_directory, remove_directories ends in remove, and copy_file loops over
 * read_native_file and write_native_file. Directory iteration keeps its reader, buffer and current
 * entry in one shared state; each increment rewrites that entry, and an empty entry path means the
 * end.
 */
#include "core/fs.h"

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

#include "core/directory_handle.h"
#include "core/directory_reader.h"
#include "core/error_code.h"
#include "core/unique_fd.h"

namespace core::fs {

namespace {

/// A NUL-terminated rendering of `path` for system calls.
const char* c_path(const twine& path, small_vector_impl<char>& buffer) {
  // The result may point into `buffer`, so the buffer has to live as long as the pointer is used.
  return path.to_null_terminated(buffer).data();
}

const directory_handle& cwd() { return directory_handle::current(); }

/// The open options that the path form's open flags stand for: a path that
/// is followed and whose open may wait, as open(2) does.
open_option path_open_options(unsigned flags) {
  open_option options = open_option::follow_link | open_option::any_type | open_option::may_wait;
  if ((flags & of_append) != 0) options = options | open_option::append;
  if ((flags & of_child_inherit) != 0) options = options | open_option::child_inherit;
  return options;
}

/// create_directory of the first `length` characters of `text`, which must
/// be followed by at least one writable character.
[[nodiscard]] std::error_code make_directory_prefix(char* text, std::size_t length,
                                                    bool ignore_existing, unsigned permissions) {
  const char saved = text[length];
  text[length] = '\0';
  const std::error_code ec = create_directory(text, ignore_existing, permissions);
  // The character goes back on failure too, because make_directories goes on to use longer
  // prefixes of the same text.
  text[length] = saved;
  return ec;
}

// Tries the whole path first and climbs only on ENOENT, so an existing parent costs no extra call.
// For "a/b/c" with only "a" present, the first attempt fails, the recursion creates "a/b" (length
// 3), and the last line creates "a/b/c".
[[nodiscard]] std::error_code make_directories(char* text, std::size_t length, bool ignore_existing,
                                               unsigned permissions) {
  std::error_code ec = make_directory_prefix(text, length, ignore_existing, permissions);
  if (ec != std::errc::no_such_file_or_directory) return ec;
  const std::size_t parent_length = path::parent_path({text, length}).size();
  // No parent is left to create, as for an empty path or a single name; this also ends the
  // recursion.
  if (parent_length == 0) return ec;
  if (auto parent_ec = make_directories(text, parent_length, ignore_existing, permissions)) {
    return parent_ec;
  }
  return make_directory_prefix(text, length, ignore_existing, permissions);
}

bool proc_self_fd_readable() {
  // Asked once per process; the answer is kept even if /proc is mounted or unmounted later.
  static const bool readable = ::access("/proc/self/fd", R_OK) == 0;
  return readable;
}

// Appends the path of the open file, or nothing when it cannot be found; the caller gets no error.
// With /proc the kernel names the file that `fd` holds, while the realpath fallback looks `path`
// up again and so depends on what the name leads to by then.
void append_real_path(int fd, const twine& path, small_vector_impl<char>& real_path) {
  char resolved[PATH_MAX];
  if (proc_self_fd_readable()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, resolved, sizeof resolved);
    // readlink writes no terminating NUL, so the length must come from its result.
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
// Status

std::error_code status(const twine& path, file_status& result, bool follow) {
  return cwd().status(path, result, follow ? open_option::follow_link : open_option::none);
}

std::error_code is_directory(const twine& path, bool& result) {
  file_status st;
  const std::error_code ec = status(path, st);
  // A failed status yields false along with the error, so `result` is set on every return.
  result = !ec && st.type == file_type::directory_file;
  return ec;
}

std::error_code access(const twine& path, access_mode mode) {
  small_vector<char, 128> buffer;
  const char* name = c_path(path, buffer);
  int system_mode = F_OK;
  if (mode == access_mode::write) system_mode = W_OK;
  // Execute also asks for read permission: a file with mode 0111 is refused to an ordinary user.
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
  const std::error_code ec = cwd().create_directory(path, permissions);
  if (ec == std::errc::file_exists && ignore_existing) return {};
  return ec;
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
  // Passed on to the removal below as well, since the entry can vanish between the status call and
  // the unlink.
  const missing_entry missing =
      ignore_non_existing ? missing_entry::ignored : missing_entry::reported;
  small_vector<char, 128> buffer;
  const char* name = c_path(path, buffer);
  file_status st;
  // Without following, a symbolic link is judged and removed as itself, even when it dangles or
  // points to a directory or device.
  if (auto ec = status(name, st, /*follow=*/false)) {
    if (ec == std::errc::no_such_file_or_directory && ignore_non_existing) return {};
    return ec;
  }
  if (st.type == file_type::directory_file) {
    return cwd().remove(name, entry_kind::directory, missing);
  }
  // Devices, FIFOs and sockets are never removed.
  if (st.type != file_type::regular_file && st.type != file_type::symlink_file) {
    return errno_code(EPERM);
  }
  return cwd().remove(name, entry_kind::file, missing);
}

std::error_code remove_directories(const twine& path, bool ignore_errors) {
  small_vector<char, 128> buffer;
  const std::string_view name = path.to_string_ref(buffer);
  // Only a real directory has contents to remove: a link to a directory is
  // removed itself, and what it points to stays. One that cannot be opened
  // simply has nothing to remove here.
  directory_handle directory;
  // An error code that is false means the directory was opened. Any failure falls through to
  // remove() below, which deals with a plain file, a link or a missing path.
  if (!cwd().open_directory(name, directory)) {
    const removal_option options =
        removal_option::keep_special_files |
        (ignore_errors ? removal_option::none : removal_option::stop_at_first_error);
    // With ignore_errors the walk carries on past failures and the function returns success
    // whatever was left behind.
    if (auto ec = directory.remove_contents(options); ec && !ignore_errors) return ec;
  }
  if (auto ec = remove(name, /*ignore_non_existing=*/true); ec && !ignore_errors) return ec;
  return {};
}

std::error_code create_link(const twine& target, const twine& link_path) {
  return cwd().create_link(target, link_path);
}

std::error_code copy_file(const twine& from, const twine& to) {
  const open_option options = path_open_options(of_none);
  unique_fd source;
  if (auto ec = cwd().open_file(from, source, creation_disposition::open_existing, fa_read, 0666,
                                options)) {
    return ec;
  }
  // Truncating the destination would destroy the source when both name the
  // same file.
  file_status source_status, destination_status;
  // Compared by identity rather than by name, which also catches hard links and symbolic links to
  // the source. A destination that does not exist yet fails its status call, and the copy goes
  // ahead. The check has to come before the destination is opened.
  if (!status(source.get(), source_status) && !status(to, destination_status) &&
      source_status.id() == destination_status.id()) {
    return errno_code(EINVAL);
  }
  unique_fd destination;
  if (auto ec = cwd().open_file(to, destination, creation_disposition::create_always, fa_write,
                                0666, options)) {
    return ec;
  }

  constexpr std::size_t chunk_size = 8 * 1024 * 1024;
  const auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
  std::error_code ec;
  for (;;) {
    std::size_t count = 0;
    ec = read_native_file(source.get(), chunk.get(), chunk_size, count);
    // A count of 0 without an error is the end of the file, so an empty source leaves an empty
    // destination.
    if (ec || count == 0) break;
    // Writes `count` bytes, not the chunk size: a read may return less than was asked for, and the
    // rest of the chunk holds stale or uninitialised data.
    ec = write_native_file(destination.get(), chunk.get(), count);
    if (ec) break;
  }
  return ec;
}

// ---------------------------------------------------------------------------
// Descriptors

std::error_code open_file(const twine& path, int& fd, creation_disposition disposition,
                          unsigned access, unsigned flags, unsigned mode) {
  unique_fd opened;
  const std::error_code ec =
      cwd().open_file(path, opened, disposition, access, mode, path_open_options(flags));
  // Ownership passes to the caller, who closes the descriptor with close_file. `fd` is overwritten
  // on failure too.
  fd = opened.release();
  return ec;
}

std::error_code open_file_for_read(const twine& path, int& fd, unsigned flags,
                                   small_vector_impl<char>* real_path) {
  if (auto ec = open_file(path, fd, creation_disposition::open_existing, fa_read, flags, 0666)) {
    return ec;
  }
  if (real_path != nullptr) {
    real_path->clear();
    // Failing to find the real path does not fail the open: `real_path` is then left empty and the
    // descriptor is still valid.
    append_real_path(fd, path, *real_path);
  }
  return {};
}

std::error_code close_file(int& fd) {
  const int closing = fd;
  // Cleared before the close, so the caller never keeps a number that the system may already have
  // given to another file, even when closing reports an error.
  fd = -1;
  return close_descriptor(closing);
}

std::error_code add_permissions(int fd, unsigned bits) {
  file_status st;
  if (auto ec = status(fd, st)) return ec;
  if (st.type != file_type::regular_file) return errno_code(EPERM);
  // Bits are only added: 0644 with 0111 becomes 0755. The umask plays no part in fchmod.
  const auto mode = static_cast<mode_t>(st.permissions | bits);
  if (::fchmod(fd, mode) == 0) return {};
  // The status call above has already succeeded on `fd`, so EBADF here does not mean a closed
  // descriptor.
  if (errno != EBADF) return last_errno_code();
  // A path-only descriptor (O_PATH) cannot be changed through itself; its
  // entry below /proc/self/fd leads to the very file it holds, whatever
  // names that file has meanwhile.
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  if (::fchmodat(AT_FDCWD, name, mode, 0) != 0) return last_errno_code();
  return {};
}

// Returns success only when all bytes are written. If write takes 4 of 10 bytes, the next round
// starts 4 bytes further on with 6 left. After an error, part of the data may already be in the
// file.
std::error_code write_native_file(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = retry_after_signal(-1, [&] { return ::write(fd, data, count); });
    if (written < 0) return last_errno_code();
    // write(2) reports no progress only for a count of 0; never spin on it.
    if (written == 0) return errno_code(EIO);
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return {};
}

// Makes one successful read at most, so fewer bytes than `count` may arrive before the end of the
// file; 0 for a nonzero `count` means the end. `bytes_read` is left alone on failure.
std::error_code read_native_file(int fd, char* buffer, std::size_t count, std::size_t& bytes_read) {
  const ssize_t n = retry_after_signal(-1, [&] { return ::read(fd, buffer, count); });
  if (n < 0) return last_errno_code();
  bytes_read = static_cast<std::size_t>(n);
  return {};
}

std::error_code read_native_file_slice(int fd, char* buffer, std::size_t count,
                                       std::uint64_t offset, std::size_t& bytes_read) {
  // This moves the descriptor's own offset, which later plain reads and writes continue from;
  // threads sharing the descriptor would disturb each other.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_errno_code();
  return read_native_file(fd, buffer, count, bytes_read);
}

// ---------------------------------------------------------------------------
// Open files

std::error_code empty_file(int fd) {
  if (::ftruncate(fd, 0) != 0) return last_errno_code();
  // ftruncate leaves the offset where it was. At offset 100, a following write of 10 bytes would
  // give a 110-byte file that starts with 100 zeros.
  if (::lseek(fd, 0, SEEK_SET) < 0) return last_errno_code();
  return {};
}

std::error_code sync_file(int fd) {
  // fdatasync may leave out metadata that reading the data back does not need, such as timestamps;
  // sync_all writes that too.
  if (::fdatasync(fd) != 0) return last_errno_code();
  return {};
}

std::error_code sync_all(int fd) {
  if (::fsync(fd) != 0) return last_errno_code();
  return {};
}

std::error_code sync_file_system(int fd) {
  // Covers the whole file system that holds `fd`, including other files' data, so it can take far
  // longer than syncing one file.
  if (::syncfs(fd) != 0) return last_errno_code();
  return {};
}

std::error_code start_writeback(int fd) {
  // Offset 0 with length 0 means the whole file. This only starts the writing: it neither waits
  // for it nor makes the data durable.
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return last_errno_code();
  return {};
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    // No limit and an unreadable limit look the same to the caller.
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
    // Both must name the same directory: $PWD is only a string from the environment and goes stale
    // after a chdir.
    if (!status(pwd, pwd_status) && !status(".", dot_status) &&
        pwd_status.id() == dot_status.id()) {
      result.append(std::string_view(pwd));
      return {};
    }
  }
  result.reserve(4096);
  for (;;) {
    if (::getcwd(result.data(), result.capacity()) != nullptr) {
      // getcwd wrote straight into the reserved storage, so the size has to be set by hand.
      result.set_size(std::strlen(result.data()));
      return {};
    }
    // glibc reports a buffer that is too short with ERANGE.
    if (errno != ENOMEM && errno != ERANGE) {
      const std::error_code ec = last_errno_code();
      result.clear();
      return ec;
    }
    // Doubles until the path fits: 4096, then 8192 and so on.
    result.reserve(result.capacity() * 2);
  }
}

std::error_code set_current_path(const twine& path) {
  small_vector<char, 128> buffer;
  // Changes the directory of the whole process, and with it what relative paths mean in every
  // thread.
  if (::chdir(c_path(path, buffer)) != 0) return last_errno_code();
  return {};
}

void make_absolute(const twine& current_directory, small_vector_impl<char>& path) {
  const std::string_view text = as_string_view(path);
  if (path::has_root_directory(text)) return;

  small_vector<char, 128> current_buffer;
  const std::string_view current = current_directory.to_string_ref(current_buffer);
  // Built apart from `path`, because `text` still points into it; `path` is replaced only at the
  // end. With "/home/u" as the current directory, "src/a" becomes "/home/u/src/a".
  small_vector<char, 128> result;
  if (!path::has_root_name(text)) {
    result.append(current);
    path::append(result, text);
  } else {
    const std::string_view name = path::root_name(text);
    const std::string_view directory = path::root_directory(current);
    const std::string_view current_relative = path::relative_path(current);
    const std::string_view relative = path::relative_path(text);
    // A root name without a root directory keeps its own name and takes the directory part from
    // the current directory.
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

/// Room for one directory read, as readdir(3) takes it.
constexpr std::size_t listing_buffer_size = 32 * 1024;

struct dir_iter_state {
  explicit dir_iter_state(directory_handle opened)
      : directory(std::move(opened)),
        buffer(std::make_unique_for_overwrite<char[]>(listing_buffer_size)),
        reader(directory.descriptor(), buffer.get(), listing_buffer_size) {}

  /// Ends the listing: the directory is closed, and the entry's empty path
  /// marks the end.
  void close() {
    // Nothing was written through the descriptor: a failed close loses
    // nothing.
    (void)directory.close();
    // operator== relies on this: a finished iterator equals a default-built one through its empty
    // path.
    entry.path.clear();
  }

  // Declaration order matters: the reader is built from the descriptor and the buffer, so both
  // must come before it.
  directory_handle directory;
  std::unique_ptr<char[]> buffer;
  directory_reader reader;
  directory_entry entry;
};

struct rec_dir_iter_state {
  std::vector<directory_iterator> stack;
};

}  // namespace detail

directory_iterator::directory_iterator(const twine& path, std::error_code& ec,
                                       bool follow_symlinks) {
  small_vector<char, 128> buffer;
  const std::string_view name = path.to_string_ref(buffer);
  directory_handle directory;
  ec = cwd().open_directory(name, directory, open_option::follow_link);
  if (ec) return;
  state_ = std::make_shared<detail::dir_iter_state>(std::move(directory));
  // "dir/." so that every entry's path is the parent of this one joined
  // with the entry's name.
  small_vector<char, 128> start(name);
  path::append(start, ".");
  state_->entry.path.assign(start.data(), start.size());
  state_->entry.follow_symlinks = follow_symlinks;
  // Moves from the "." placeholder to the first real entry, or straight to the end for an empty
  // directory.
  increment(ec);
}

directory_iterator& directory_iterator::increment(std::error_code& ec) {
  ec.clear();
  if (!state_ || !state_->directory.is_open()) return *this;
  directory_entry& entry = state_->entry;
  const directory_reader::entry_t* next = state_->reader.next();
  if (next == nullptr) {
    ec = state_->reader.error();
    // Only a clean end closes the listing. After a read error the old entry stays, and further
    // calls report the same error.
    if (!ec) state_->close();
    return *this;
  }
  // The previous entry's path supplies the directory: "dir/." and "dir/a" both have the parent
  // "dir", to which the new name is joined.
  small_vector<char, 128> joined(path::parent_path(entry.path));
  path::append(joined, next->name);
  entry.path.assign(joined.data(), joined.size());
  entry.type = next->type;
  return *this;
}

const directory_entry& directory_iterator::operator*() const {
  assert(state_ && "dereferencing the end iterator");
  return state_->entry;
}

// Separate listings compare equal when their entries have the same path, which includes two
// finished ones.
bool operator==(const directory_iterator& a, const directory_iterator& b) {
  if (a.state_ == b.state_) return true;
  if (!a.state_) return b.state_->entry.path.empty();
  if (!b.state_) return a.state_->entry.path.empty();
  return a.state_->entry.path == b.state_->entry.path;
}

recursive_directory_iterator::recursive_directory_iterator(const twine& path, std::error_code& ec,
                                                           bool follow_symlinks) {
  directory_iterator first(path, ec, follow_symlinks);
  // Covers both a failed open, where `ec` is set, and an empty directory; state_ stays null, which
  // counts as the end.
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
  // Unlike directory_iterator, two separate walks are equal only when both have ended, even if
  // they stand on the same path.
  return at_end(a) && at_end(b);
}

}  // namespace core::fs
