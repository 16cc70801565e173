#include "core/confined_directory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "core/small_vector.h"

namespace core::fs {
namespace {

std::error_code outside() { return errno_code(EXDEV); }
std::error_code not_made() { return errno_code(EEXIST); }

/// How often a lookup beneath the directory is tried again when a rename
/// elsewhere made the kernel give up on it (EAGAIN).
constexpr int beneath_attempts = 16;

/// The table of made inodes is grown when it is this full (in eighths).
constexpr std::size_t fill_limit_eighths = 5;

/// The group that entries made in a directory of `status` get.
std::uint32_t entry_group_in(const file_status& status, std::uint32_t effective_group) {
  return (status.permissions & S_ISGID) != 0 ? status.gid : effective_group;
}

/// The umask, which only a call that also sets it tells: set back at once,
/// and meanwhile 077, so that whatever another thread creates in between
/// is only more private.
unsigned read_creation_mask() {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

/// The components of a relative name, without empty and "." ones; a leading
/// "/" is ignored. Fails with EXDEV on a ".." component, and with EINVAL on
/// a NUL byte: the kernel would stop reading the name there, so "..\0" would
/// climb although no component is "..".
[[nodiscard]] std::error_code split(std::string_view relative,
                                    std::vector<std::string_view>& components) {
  components.clear();
  if (relative.find('\0') != std::string_view::npos) {
    return errno_code(EINVAL);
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

/// Whether nobody but `user` (and root) can add, remove or
/// rename entries of the directory of `status`.
bool only_owner_can_add(const file_status& status, std::uint32_t user) {
  return status.uid == user && (status.permissions & (S_IWGRP | S_IWOTH)) == 0;
}

/// The key of the file `name` in the directory `directory_inode`.
std::uint64_t name_key(std::uint64_t directory_inode, std::string_view name) {
  const std::uint64_t hash = std::hash<std::string_view>()(name);
  return (directory_inode * 0x9e3779b97f4a7c15ULL) ^ hash;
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
  directory_handle directory;
  if (const std::error_code ec =
          directory_handle::current().open_path(path, directory, open_option::follow_link)) {
    return ec;
  }
  return open_at(directory, result, how);
}

std::error_code confined_directory::open_at(const directory_handle& directory,
                                            confined_directory& result, resolution how,
                                            tree_access access) {
  result = confined_directory();
  kept_directory& root = result.root_entry_;
  root.directory = directory_handle(duplicate_descriptor(directory.descriptor()));
  if (!root.directory.is_open()) return last_errno_code();
  result.resolution_ = how;
  result.access_ = access;
  // Asked once: the effective user does not change during a run.
  result.user_ = effective_user();
  result.group_ = static_cast<std::uint32_t>(::getegid());
  result.creation_mask_ = read_creation_mask();
  file_status opened;
  if (const std::error_code ec = status(root.directory.descriptor(), opened)) return ec;
  result.root_ = opened.id();
  root.inode = opened.inode;
  root.entry_group = entry_group_in(opened, result.group_);
  root.owner_only = access == tree_access::owner_only || only_owner_can_add(opened, result.user_);
  root.stays = true;
  return {};
}

void confined_directory::keep_directories(std::size_t count) {
  kept_limit_ = std::max<std::size_t>(count, 1);
  if (kept_.size() > kept_limit_) kept_.clear();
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

bool confined_directory::was_made(const unique_id& id) const {
  // Everything made below the directory is on its file system.
  return id.device == root_.device && made_.contains(id.inode);
}

bool confined_directory::was_named(const kept_directory& parent, std::string_view name) const {
  return parent.owner_only && named_.contains(name_key(parent.inode, name));
}

std::error_code confined_directory::check_made(int fd, file_status& opened) {
  if (const std::error_code ec = status(fd, opened)) return ec;
  if (opened.id() == root_) return {};
  if (opened.uid != user_ || !was_made(opened.id())) return not_made();
  return {};
}

std::error_code confined_directory::remember_made(int fd, file_status& opened) {
  if (const std::error_code ec = status(fd, opened)) return ec;
  if (opened.uid != user_ || opened.device != root_.device) return not_made();
  made_.insert(opened.inode);
  return {};
}

const confined_directory::kept_directory* confined_directory::find_kept(
    const std::string& relative) {
  if (relative == ".") return &root_entry_;
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->relative != relative) continue;
    // Moved away by someone who could: whatever is at the name now is
    // opened anew and checked.
    if (!it->stays && !still_in_place(*it)) {
      kept_.erase(it);
      return nullptr;
    }
    it->last_use = ++uses_;
    return &*it;
  }
  return nullptr;
}

bool confined_directory::still_in_place(const kept_directory& kept) {
  std::vector<std::string_view> components;
  unique_fd opened;
  file_status found;
  return !split(kept.relative, components) &&
         !open_made_path(components, components.size(), opened) && !status(opened.get(), found) &&
         found.inode == kept.inode && found.device == root_.device;
}

std::error_code confined_directory::open_made_path(const std::vector<std::string_view>& components,
                                                   std::size_t count, unique_fd& fd) {
  if (access_ == tree_access::owner_only || resolution_ == resolution::component_walk) {
    return open_beneath(join(components, count), opening::directory, fd);
  }
  // Where others can write, one component at a time: a link on the way is
  // followed only when this object made it (the package's own).
  directory_handle current(duplicate_descriptor(root_entry_.directory.descriptor()));
  if (!current.is_open()) return last_errno_code();
  for (std::size_t i = 0; i < count; ++i) {
    unique_fd next;
    if (const std::error_code ec = current.open_entry(std::string(components[i]), next)) {
      return ec;
    }
    file_status found;
    if (const std::error_code ec = status(next.get(), found)) return ec;
    if (found.type == file_type::symlink_file) {
      const std::uint64_t link = found.inode;
      // Beneath the directory itself: a link that leaves it gives EXDEV.
      if (const std::error_code ec =
              open_beneath(join(components, i + 1), opening::directory, next)) {
        return ec;
      }
      if (!made_links_.contains(link)) return not_made();
    } else if (found.type != file_type::directory_file) {
      return errno_code(ENOTDIR);
    }
    current = directory_handle(std::move(next));
  }
  fd = current.release();
  return {};
}

const confined_directory::kept_directory* confined_directory::keep(std::string relative,
                                                                   directory_handle directory,
                                                                   const file_status& status,
                                                                   bool stays) {
  if (relative == ".") return &root_entry_;
  auto slot = std::find_if(kept_.begin(), kept_.end(),
                           [&](const kept_directory& kept) { return kept.relative == relative; });
  if (slot == kept_.end()) {
    if (kept_.size() < kept_limit_) {
      slot = kept_.emplace(kept_.end());
    } else {
      slot = std::min_element(
          kept_.begin(), kept_.end(),
          [](const kept_directory& a, const kept_directory& b) { return a.last_use < b.last_use; });
    }
  }
  slot->relative = std::move(relative);
  slot->directory = std::move(directory);
  slot->inode = status.inode;
  slot->owner_only = access_ == tree_access::owner_only || only_owner_can_add(status, user_);
  slot->stays = access_ == tree_access::owner_only || stays;
  slot->last_use = ++uses_;
  slot->entry_group = entry_group_in(status, group_);
  return &*slot;
}

std::error_code confined_directory::made_parent(const std::vector<std::string_view>& components,
                                                const kept_directory*& parent) {
  const std::size_t directories = components.empty() ? 0 : components.size() - 1;
  std::string relative = join(components, directories);
  parent = find_kept(relative);
  if (parent != nullptr) return {};
  unique_fd opened;
  if (const std::error_code ec = open_made_path(components, directories, opened)) return ec;
  file_status opened_status;
  if (const std::error_code ec = check_made(opened.get(), opened_status)) return ec;
  parent = keep(std::move(relative), directory_handle(std::move(opened)), opened_status, false);
  return {};
}

std::error_code confined_directory::open_beneath(std::string_view relative, opening what,
                                                 unique_fd& fd) {
  fd.reset();
  if (!root_entry_.directory.is_open()) return errno_code(EBADF);
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (resolution_ == resolution::component_walk) return walk_beneath(components, what, fd);

  const std::string name = join(components, components.size());
  open_how how{};
  int flags = O_CLOEXEC;
  switch (what) {
    case opening::directory: flags |= O_PATH | O_DIRECTORY; break;
    case opening::entry: flags |= O_PATH | O_NOFOLLOW; break;
    // O_NONBLOCK: whatever may be found there, the open does not wait for
    // it (a FIFO without a reader, a device).
    case opening::file_for_write: flags |= O_WRONLY | O_NONBLOCK; break;
  }
  how.flags = static_cast<decltype(how.flags)>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a concurrent rename made the kernel give up on a safe lookup.
  long result = -1;
  for (int attempt = 0; attempt < beneath_attempts; ++attempt) {
    result = retry_after_signal(-1L, [&] {
      return ::syscall(SYS_openat2, root_entry_.directory.descriptor(), name.c_str(), &how,
                       sizeof how);
    });
    if (result >= 0 || errno != EAGAIN) break;
  }
  if (result < 0 && errno == ENOSYS) {
    resolution_ = resolution::component_walk;
    return walk_beneath(components, what, fd);
  }
  if (result < 0) return last_errno_code();
  fd.reset(static_cast<int>(result));
  return {};
}

std::error_code confined_directory::walk_beneath(const std::vector<std::string_view>& components,
                                                 opening what, unique_fd& fd) {
  directory_handle current(duplicate_descriptor(root_entry_.directory.descriptor()));
  if (!current.is_open()) return last_errno_code();
  const std::size_t directories = components.empty() ? 0 : components.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    unique_fd next;
    if (const std::error_code ec = current.open_entry(std::string(components[i]), next)) return ec;
    file_status status;
    if (const std::error_code ec = fs::status(next.get(), status)) return ec;
    if (status.type == file_type::symlink_file) return outside();
    if (status.type != file_type::directory_file) {
      return errno_code(ENOTDIR);
    }
    current = directory_handle(std::move(next));
  }
  const std::string last = components.empty() ? "." : std::string(components.back());
  file_status last_status;
  if (!current.status(last, last_status) && last_status.type == file_type::symlink_file) {
    return outside();
  }
  std::error_code ec;
  switch (what) {
    case opening::directory: {
      directory_handle opened;
      ec = current.open_path(last, opened);
      if (!ec) fd = opened.release();
      break;
    }
    case opening::entry: ec = current.open_entry(last, fd); break;
    case opening::file_for_write:
      ec = current.open_file(last, fd, creation_disposition::open_existing, fa_write, 0,
                             open_option::any_type);
      break;
  }
  // A link that appeared since the check above.
  if (ec == std::errc::too_many_symbolic_link_levels) return outside();
  return ec;
}

std::error_code confined_directory::create_directories(std::string_view relative,
                                                       unsigned permissions) {
  if (!root_entry_.directory.is_open()) {
    return errno_code(EBADF);
  }
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  // The deepest directory on the way that is open already.
  std::size_t known = components.size();
  const kept_directory* start = nullptr;
  for (; known > 0; --known) {
    start = find_kept(join(components, known));
    if (start != nullptr) break;
  }
  if (known == components.size()) return {};
  if (start == nullptr) start = &root_entry_;
  const std::error_code ec = create_below(components, known, start, permissions);
  // A kept directory removed since: made again from the top, where
  // whatever took its place is checked.
  if (ec == std::errc::no_such_file_or_directory && known > 0) {
    kept_.clear();
    return create_below(components, 0, &root_entry_, permissions);
  }
  return ec;
}

std::error_code confined_directory::create_below(const std::vector<std::string_view>& components,
                                                 std::size_t known, const kept_directory* start,
                                                 unsigned permissions) {
  const kept_directory* current = start;
  for (std::size_t i = known; i < components.size(); ++i) {
    const std::string name(components[i]);
    directory_handle next;
    file_status next_status;
    // mkdirat never follows a link in its last component: a link there is
    // EEXIST, and the confined open below decides whether it may be entered.
    const std::error_code created = current->directory.create_directory(name, permissions);
    if (!created) {
      if (const std::error_code ec = current->directory.open_path(name, next)) {
        // Anything but the directory just made was put in its place.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels) {
          return not_made();
        }
        return ec;
      }
      if (const std::error_code ec = remember_made(next.descriptor(), next_status)) return ec;
      made_directories_.push_back(next_status.inode);
      if (listener_ != nullptr) listener_->directory_made(join(components, i + 1), next_status);
    } else if (created == std::errc::file_exists) {
      unique_fd existing;
      // Where others can write, a link put at a directory's name is never
      // followed, even within: only the package's own links are.
      if (const std::error_code ec = open_made_path(components, i + 1, existing)) return ec;
      if (const std::error_code ec = check_made(existing.get(), next_status)) return ec;
      next = directory_handle(std::move(existing));
    } else {
      return created;
    }
    const bool stays = current->stays && current->owner_only;
    current = keep(join(components, i + 1), std::move(next), next_status, stays);
  }
  return {};
}

std::error_code confined_directory::open_file_for_write(std::string_view relative, unsigned mode,
                                                        unique_fd& fd, bool& created,
                                                        earlier_content earlier) {
  created = false;
  fd.reset();
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (components.empty()) return errno_code(EISDIR);
  const std::string name(components.back());
  const kept_directory* parent = nullptr;
  if (const std::error_code ec = made_parent(components, parent)) return ec;
  std::error_code made =
      parent->directory.open_file(name, fd, creation_disposition::create_new, fa_write, mode);
  if (made == std::errc::no_such_file_or_directory && parent != &root_entry_) {
    // The kept directory was removed: whatever is at its name now must
    // pass the checks of a directory opened anew.
    kept_.clear();
    if (const std::error_code ec = made_parent(components, parent)) return ec;
    made = parent->directory.open_file(name, fd, creation_disposition::create_new, fa_write, mode);
  }
  if (!made) {
    created = true;
    last_entry_group_ = parent->entry_group;
    if (parent->owner_only) {
      named_.insert(name_key(parent->inode, name));
      return {};
    }
    file_status opened;
    if (const std::error_code ec = remember_made(fd.get(), opened)) {
      fd.reset();
      return ec;
    }
    return {};
  }
  if (made != std::errc::file_exists) return made;

  // Something is there: usable only when it is a file this object made,
  // under whatever spelling (a link made here may lead to it).
  const bool named = was_named(*parent, name);
  unique_fd existing;
  std::error_code ec = open_beneath(relative, opening::file_for_write, existing);
  // A dangling link, a FIFO without a reader, a link refused at the end.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::no_such_device_or_address ||
      ec == std::errc::too_many_symbolic_link_levels) {
    return not_made();
  }
  if (ec) return ec;
  file_status opened;
  if (const std::error_code made_ec = check_made(existing.get(), opened)) {
    // Not known by its identity: then only by its name, where nobody but
    // the effective user could have put it.
    if (!named || made_ec != std::errc::file_exists || opened.uid != user_) {
      return made_ec;
    }
  }
  if (opened.type != file_type::regular_file) return not_made();
  if (earlier == earlier_content::emptied) {
    if (const std::error_code empty_ec = empty_file(existing.get())) return empty_ec;
  }
  fd = std::move(existing);
  return {};
}

std::error_code confined_directory::open_path(std::string_view relative, unique_fd& fd) {
  return open_beneath(relative, opening::entry, fd);
}

std::error_code confined_directory::create_link(const twine& target, std::string_view relative) {
  std::vector<std::string_view> components;
  if (const std::error_code ec = split(relative, components)) return ec;
  if (components.empty()) return errno_code(EEXIST);
  const kept_directory* parent = nullptr;
  if (const std::error_code ec = made_parent(components, parent)) return ec;
  const std::string name(components.back());
  if (const std::error_code ec = parent->directory.create_link(target, name)) return ec;
  last_entry_group_ = parent->entry_group;
  if (access_ == tree_access::shared) {
    file_status made;
    if (const std::error_code ec = parent->directory.status(name, made)) return ec;
    made_links_.insert(made.inode);
  }
  return {};
}

}  // namespace core::fs
