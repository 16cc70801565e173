#include "core/confined_directory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "core/small_vector.h"

namespace core::fs {
namespace {

std::error_code outside() { return std::make_error_code(std::errc::cross_device_link); }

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

/// Closes a descriptor on scope exit.
struct descriptor_guard {
  int fd = -1;
  ~descriptor_guard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

confined_directory::~confined_directory() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

confined_directory::confined_directory(confined_directory&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), resolution_(other.resolution_) {}

confined_directory& confined_directory::operator=(confined_directory&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    resolution_ = other.resolution_;
  }
  return *this;
}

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
  result.descriptor_ = fd;
  result.resolution_ = how;
  return {};
}

std::error_code confined_directory::open_beneath(std::string_view relative, int flags,
                                                 unsigned mode, int& fd) {
  fd = -1;
  if (descriptor_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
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
    result = ::syscall(SYS_openat2, descriptor_, name.c_str(), &how, sizeof how);
  } while (result < 0 && (errno == EINTR || (errno == EAGAIN && ++attempts < 16)));
  if (result < 0 && errno == ENOSYS) {
    resolution_ = resolution::component_walk;
    return walk_beneath(components, flags, mode, fd);
  }
  if (result < 0) return last_errno_code();
  fd = static_cast<int>(result);
  return {};
}

std::error_code confined_directory::walk_beneath(const std::vector<std::string_view>& components,
                                                 int flags, unsigned mode, int& fd) {
  descriptor_guard current{::dup(descriptor_)};
  if (current.fd < 0) return last_errno_code();
  const std::size_t directories = components.empty() ? 0 : components.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    const std::string name(components[i]);
    descriptor_guard next{::openat(current.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) return last_errno_code();
    struct stat status {};
    if (::fstat(next.fd, &status) != 0) return last_errno_code();
    if (S_ISLNK(status.st_mode)) return outside();
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    std::swap(current.fd, next.fd);
  }
  const std::string last = components.empty() ? "." : std::string(components.back());
  struct stat status {};
  if (::fstatat(current.fd, last.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    return outside();
  }
  int result;
  do {
    result = ::openat(current.fd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    // A link that appeared since the check above.
    if (errno == ELOOP) return outside();
    return last_errno_code();
  }
  fd = result;
  return {};
}

std::error_code confined_directory::create_directories(std::string_view relative,
                                                       unsigned permissions) {
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  descriptor_guard current;
  if (const std::error_code ec = open_beneath("", O_PATH | O_DIRECTORY, 0, current.fd)) return ec;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string name(components[i]);
    // mkdirat never follows a link in its last component: a link there is EEXIST,
    // and the confined open below decides whether it may be entered.
    if (::mkdirat(current.fd, name.c_str(), permissions) != 0 && errno != EEXIST) {
      return last_errno_code();
    }
    descriptor_guard next;
    if (const std::error_code ec =
            open_beneath(join(components, i + 1), O_PATH | O_DIRECTORY, 0, next.fd)) {
      return ec;
    }
    std::swap(current.fd, next.fd);
  }
  return {};
}

std::error_code confined_directory::open_file_for_write(std::string_view relative, unsigned mode,
                                                        int& fd) {
  return open_beneath(relative, O_WRONLY | O_CREAT | O_TRUNC, mode, fd);
}

std::error_code confined_directory::add_permissions(std::string_view relative, unsigned bits) {
  descriptor_guard file;
  // Non-blocking: a FIFO put in the file's place must not hang the open.
  if (const std::error_code ec =
          open_beneath(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, file.fd)) {
    return ec;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return last_errno_code();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::operation_not_permitted);
  if (::fchmod(file.fd, (st.st_mode & 07777) | bits) != 0) return last_errno_code();
  return {};
}

std::error_code confined_directory::create_link(const twine& target, std::string_view relative) {
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (components.empty()) return std::make_error_code(std::errc::file_exists);
  descriptor_guard parent;
  if (const std::error_code ec = open_beneath(join(components, components.size() - 1),
                                              O_PATH | O_DIRECTORY, 0, parent.fd)) {
    return ec;
  }
  small_vector<char, 256> buffer;
  const std::string_view text = target.to_null_terminated(buffer);
  const std::string name(components.back());
  if (::symlinkat(text.data(), parent.fd, name.c_str()) != 0) return last_errno_code();
  return {};
}

}  // namespace core::fs
