#include "core/directory_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

/// A directory stream over its own duplicate of a descriptor, read from the
/// start; closes the duplicate with the stream.
class directory_stream {
 public:
  explicit directory_stream(int directory) {
    unique_fd copy = duplicate_descriptor(directory);
    if (!copy) {
      error_ = last_errno_code();
      return;
    }
    stream_ = ::fdopendir(copy.get());
    if (stream_ == nullptr) {
      error_ = last_errno_code();
      return;
    }
    // The stream owns the duplicate now.
    (void)copy.release();
    // A duplicate shares the file offset that an earlier pass moved.
    ::rewinddir(stream_);
  }
  ~directory_stream() {
    if (stream_ != nullptr) ::closedir(stream_);
  }
  directory_stream(const directory_stream&) = delete;
  directory_stream& operator=(const directory_stream&) = delete;

  std::error_code error() const { return error_; }

  /// The next entry other than "." and "..", or null at the end or on a
  /// read error (then kept in error()).
  const dirent* next() {
    if (stream_ == nullptr) return nullptr;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream_);
      if (entry == nullptr) {
        if (errno != 0) error_ = last_errno_code();
        return nullptr;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  DIR* stream_ = nullptr;
  std::error_code error_;
};

/// A directory being emptied below the one it was entered from.
struct entered_directory {
  std::string name;  ///< its name in the parent
  unique_id self;    ///< the directory itself
  unique_id parent;  ///< the directory it was entered from
};

void keep_first(std::error_code& first, std::error_code ec) {
  if (ec && !first) first = ec;
}

/// Removes the non-directory `name` below `directory`; a missing entry is
/// no failure.
std::error_code unlink_entry(int directory, const char* name) {
  if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) return {};
  return last_errno_code();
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
  directory_stream stream(directory);
  if (stream.error()) return stream.error();
  const bool has_entry = stream.next() != nullptr;
  if (stream.error()) return stream.error();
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

std::error_code remove_contents_at(int directory) {
  // One descriptor at a time, whatever the depth: a directory is entered by
  // its name, left again through its "..", and the walk checks on the way
  // up that ".." is still the directory it came from.
  unique_fd current = duplicate_descriptor(directory);
  if (!current) return last_errno_code();
  unique_id current_id;
  if (auto ec = identify(current.get(), current_id)) return ec;

  std::vector<entered_directory> entered;
  // Directories that could not be emptied are not entered again.
  std::vector<unique_id> given_up;
  std::error_code first_error;
  for (;;) {
    unique_fd child;
    std::string child_name;
    unique_id child_id;
    {
      directory_stream stream(current.get());
      keep_first(first_error, stream.error());
      while (const dirent* entry = stream.next()) {
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
          keep_first(first_error, unlink_entry(current.get(), entry->d_name));
          continue;
        }
        unique_fd opened;
        if (auto ec = open_directory_at(current.get(), entry->d_name, opened)) {
          if (ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) {
            keep_first(first_error, unlink_entry(current.get(), entry->d_name));
          } else if (ec != std::errc::no_such_file_or_directory) {
            // An unreadable directory may still be empty.
            if (::unlinkat(current.get(), entry->d_name, AT_REMOVEDIR) != 0) {
              keep_first(first_error, ec);
            }
          }
          continue;
        }
        unique_id id;
        if (auto ec = identify(opened.get(), id)) {
          keep_first(first_error, ec);
          continue;
        }
        if (std::find(given_up.begin(), given_up.end(), id) != given_up.end()) continue;
        child = std::move(opened);
        child_name = entry->d_name;
        child_id = id;
        break;
      }
      keep_first(first_error, stream.error());
    }
    if (child) {
      entered.push_back({std::move(child_name), child_id, current_id});
      current = std::move(child);
      current_id = child_id;
      continue;
    }
    // Nothing left to enter here: this directory is as empty as it gets.
    if (entered.empty()) return first_error;
    const entered_directory done = std::move(entered.back());
    entered.pop_back();
    unique_fd parent;
    if (auto ec = open_retrying(current.get(), "..", O_RDONLY | O_DIRECTORY, 0, parent)) return ec;
    unique_id parent_id;
    if (auto ec = identify(parent.get(), parent_id)) return ec;
    if (!(parent_id == done.parent)) return errno_code(ENOENT);
    struct stat named {};
    const bool still_named =
        ::fstatat(parent.get(), done.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        unique_id{named.st_dev, named.st_ino} == done.self;
    if (still_named && ::unlinkat(parent.get(), done.name.c_str(), AT_REMOVEDIR) != 0) {
      keep_first(first_error, last_errno_code());
      given_up.push_back(done.self);
    }
    current = std::move(parent);
    current_id = parent_id;
  }
}

}  // namespace core::fs
