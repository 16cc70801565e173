#include "core/confined_directory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "core/small_vector.h"

namespace core::fs {
namespace {

std::error_code outside() { return std::make_error_code(std::errc::cross_device_link); }
std::error_code not_made() { return std::make_error_code(std::errc::file_exists); }

/// The table of made inodes is grown when it is this full (in eighths).
constexpr std::size_t fill_limit_eighths = 5;

/// The components of a relative name, without empty and "." ones; a leading
/// "/" is ignored. Fails with EXDEV on a ".." component, and with EINVAL on
/// a NUL byte: the kernel would stop reading the name there, so "..\0" would
/// climb although no component is "..".
std::error_code split(std::string_view relative, std::vector<std::string_view>& components) {
  components.clear();
  if (relative.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view component = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") return outside();
    components.push_back(component);
  }
  return {};
}

std::string join(const std::vector<std::string_view>& components, std::size_t count) {
  std::string result;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) result += '/';
    result += components[i];
  }
  return result.empty() ? "." : result;
}

}  // namespace

std::error_code confined_directory::open(const twine& path, confined_directory& result,
                                         resolution how) {
  small_vector<char, 256> buffer;
  const std::string_view text = path.to_null_terminated(buffer);
  int fd;
  do {
    fd = ::open(text.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_errno_code();
  result = confined_directory();
  result.descriptor_.reset(fd);
  result.resolution_ = how;
  file_status root;
  if (const std::error_code ec = status(fd, root)) return ec;
  result.root_ = root.id();
  return {};
}

std::error_code confined_directory::open_at(int directory, confined_directory& result,
                                            resolution how) {
  const int fd = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_errno_code();
  result = confined_directory();
  result.descriptor_.reset(fd);
  result.resolution_ = how;
  file_status root;
  if (const std::error_code ec = status(fd, root)) return ec;
  result.root_ = root.id();
  return {};
}

std::size_t confined_directory::inode_set::slot_of(std::uint64_t inode) const {
  // Fibonacci hashing: inode numbers come in runs.
  std::size_t slot =
      static_cast<std::size_t>((inode * 0x9e3779b97f4a7c15ULL) >> 32) & (capacity_ - 1);
  while (slots_[slot] != 0 && slots_[slot] != inode) slot = (slot + 1) & (capacity_ - 1);
  return slot;
}

void confined_directory::inode_set::grow() {
  const std::size_t old_capacity = capacity_;
  // Allocated first: a failure leaves the table as it was.
  auto new_slots = std::make_unique<std::uint64_t[]>(old_capacity == 0 ? 1024 : old_capacity * 2);
  std::unique_ptr<std::uint64_t[]> old_slots = std::move(slots_);
  slots_ = std::move(new_slots);
  capacity_ = old_capacity == 0 ? 1024 : old_capacity * 2;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old_slots[i] != 0) slots_[slot_of(old_slots[i])] = old_slots[i];
  }
}

void confined_directory::inode_set::insert(std::uint64_t inode) {
  if (inode == 0) {
    has_zero_ = true;
    return;
  }
  if ((count_ + 1) * 8 > capacity_ * fill_limit_eighths) grow();
  std::uint64_t& slot = slots_[slot_of(inode)];
  if (slot == 0) ++count_;
  slot = inode;
}

bool confined_directory::inode_set::contains(std::uint64_t inode) const {
  if (inode == 0) return has_zero_;
  return capacity_ != 0 && slots_[slot_of(inode)] == inode;
}

bool confined_directory::was_made(const unique_id& id) {
  // Everything made below the directory is on its file system.
  return id.device == root_.device && made_.contains(id.inode);
}

std::error_code confined_directory::check_made(int fd) {
  file_status opened;
  if (const std::error_code ec = status(fd, opened)) return ec;
  if (opened.id() == root_) return {};
  if (opened.uid != effective_user() || !was_made(opened.id())) return not_made();
  return {};
}

std::error_code confined_directory::remember_made(int fd) {
  file_status opened;
  if (const std::error_code ec = status(fd, opened)) return ec;
  if (opened.uid != effective_user() || opened.device != root_.device) return not_made();
  made_.insert(opened.inode);
  return {};
}

std::error_code confined_directory::made_parent(const std::vector<std::string_view>& components,
                                                int& parent) {
  const std::size_t directories = components.empty() ? 0 : components.size() - 1;
  std::string relative = join(components, directories);
  if (!parent_ || relative != parent_relative_) {
    parent_.reset();
    unique_fd opened;
    if (const std::error_code ec = open_beneath(relative, O_PATH | O_DIRECTORY, 0, opened)) {
      return ec;
    }
    if (const std::error_code ec = check_made(opened.get())) return ec;
    parent_ = std::move(opened);
    parent_relative_ = std::move(relative);
  }
  parent = parent_.get();
  return {};
}

std::error_code confined_directory::open_beneath(std::string_view relative, int flags,
                                                 unsigned mode, unique_fd& fd) {
  fd.reset();
  if (!descriptor_) return std::make_error_code(std::errc::bad_file_descriptor);
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (resolution_ == resolution::component_walk) return walk_beneath(components, flags, mode, fd);

  const std::string name = join(components, components.size());
  open_how how{};
  how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a concurrent rename made the kernel give up on a safe lookup.
  long result;
  int attempts = 0;
  do {
    result = ::syscall(SYS_openat2, descriptor_.get(), name.c_str(), &how, sizeof how);
  } while (result < 0 && (errno == EINTR || (errno == EAGAIN && ++attempts < 16)));
  if (result < 0 && errno == ENOSYS) {
    resolution_ = resolution::component_walk;
    return walk_beneath(components, flags, mode, fd);
  }
  if (result < 0) return last_errno_code();
  fd.reset(static_cast<int>(result));
  return {};
}

std::error_code confined_directory::walk_beneath(const std::vector<std::string_view>& components,
                                                 int flags, unsigned mode, unique_fd& fd) {
  unique_fd current(::fcntl(descriptor_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return last_errno_code();
  const std::size_t directories = components.empty() ? 0 : components.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    const std::string name(components[i]);
    unique_fd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return last_errno_code();
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return last_errno_code();
    if (S_ISLNK(status.st_mode)) return outside();
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    current = std::move(next);
  }
  const std::string last = components.empty() ? "." : std::string(components.back());
  struct stat status {};
  if (::fstatat(current.get(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    return outside();
  }
  int result;
  do {
    result = ::openat(current.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    // A link that appeared since the check above.
    if (errno == ELOOP) return outside();
    return last_errno_code();
  }
  fd.reset(result);
  return {};
}

std::error_code confined_directory::create_directories(std::string_view relative,
                                                       unsigned permissions) {
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  unique_fd current;
  if (const std::error_code ec = open_beneath("", O_PATH | O_DIRECTORY, 0, current)) return ec;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string name(components[i]);
    unique_fd next;
    // mkdirat never follows a link in its last component: a link there is
    // EEXIST, and the confined open below decides whether it may be entered.
    if (::mkdirat(current.get(), name.c_str(), permissions) == 0) {
      next.reset(
          ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        // Anything but the directory just made was put in its place.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return not_made();
        return last_errno_code();
      }
      if (const std::error_code ec = remember_made(next.get())) return ec;
    } else if (errno == EEXIST) {
      if (const std::error_code ec =
              open_beneath(join(components, i + 1), O_PATH | O_DIRECTORY, 0, next)) {
        return ec;
      }
      if (const std::error_code ec = check_made(next.get())) return ec;
    } else {
      return last_errno_code();
    }
    current = std::move(next);
  }
  return {};
}

std::error_code confined_directory::open_file_for_write(std::string_view relative, unsigned mode,
                                                        unique_fd& fd, bool& created) {
  created = false;
  fd.reset();
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (components.empty()) return std::make_error_code(std::errc::is_a_directory);
  int parent = -1;
  if (const std::error_code ec = made_parent(components, parent)) return ec;
  // O_NONBLOCK: whatever may be found in the file's place, the open does
  // not wait for it (a FIFO without a reader, a device).
  const std::string name(components.back());
  int result;
  do {
    result =
        ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, mode);
  } while (result < 0 && errno == EINTR);
  if (result >= 0) {
    fd.reset(result);
    created = true;
    if (const std::error_code ec = remember_made(fd.get())) {
      fd.reset();
      return ec;
    }
    return {};
  }
  if (errno != EEXIST) return last_errno_code();

  // Something is there: usable only when it is a file this object made,
  // under whatever spelling (a link made here may lead to it).
  unique_fd existing;
  std::error_code ec = open_beneath(relative, O_WRONLY | O_NONBLOCK, 0, existing);
  // A dangling link, a FIFO without a reader, a link refused at the end.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::no_such_device_or_address ||
      ec == std::errc::too_many_symbolic_link_levels) {
    return not_made();
  }
  if (ec) return ec;
  file_status opened;
  if (const std::error_code status_ec = status(existing.get(), opened)) return status_ec;
  if (opened.type != file_type::regular_file) return not_made();
  if (const std::error_code made_ec = check_made(existing.get())) return made_ec;
  if (::ftruncate(existing.get(), 0) != 0) return last_errno_code();
  fd = std::move(existing);
  return {};
}

std::error_code confined_directory::open_path(std::string_view relative, unique_fd& fd) {
  return open_beneath(relative, O_PATH | O_NOFOLLOW, 0, fd);
}

std::error_code confined_directory::create_link(const twine& target, std::string_view relative) {
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (components.empty()) return std::make_error_code(std::errc::file_exists);
  int parent = -1;
  if (const std::error_code ec = made_parent(components, parent)) return ec;
  small_vector<char, 256> buffer;
  const std::string_view text = target.to_null_terminated(buffer);
  const std::string name(components.back());
  if (::symlinkat(text.data(), parent, name.c_str()) != 0) return last_errno_code();
  return {};
}

}  // namespace core::fs
