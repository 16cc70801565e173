#include "core/directory_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <vector>

#include "core/directory_handle.h"
#include "core/directory_reader.h"
#include "core/error_code.h"

namespace core::fs {
namespace {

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
bool is_special(const directory_handle& directory, const directory_reader::entry_t& entry) {
  file_type type = entry.type;
  if (type == file_type::type_unknown) {
    file_status found;
    // A failed look leaves the type status_error: not special, and the
    // removal that follows reports the failure.
    (void)directory.status(entry.name, found);
    type = found.type;
  }
  return type == file_type::block_file || type == file_type::character_file ||
         type == file_type::fifo_file || type == file_type::socket_file;
}

/// Removes the entry `name` of `directory`, which the directory read calls
/// `type`: a non-directory is unlinked, a directory only when empty
/// (ENOTEMPTY tells the caller to enter it).
int remove_entry(int directory, const char* name, file_type type) {
  if (type != file_type::directory_file && type != file_type::type_unknown) {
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
  while (const directory_reader::entry_t* entry = reader.next()) {
    if (has(options, removal_option::keep_special_files) && is_special(directory, *entry)) {
      fail(errno_code(EPERM));
      if (result.stop) return result;
      continue;
    }
    // What the filter allowed is known by its identity from here on.
    unique_id allowed;
    if (filter != nullptr) {
      file_status status;
      if (const std::error_code ec = directory.status(entry->name, status)) {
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
    const int error = remove_entry(directory.descriptor(), entry->name.data(), entry->type);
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
    std::error_code ec = directory.open_directory(entry->name, child);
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

std::error_code removal_reserve::reserve() {
  for (unique_fd& spare : spares_) {
    if (spare) continue;
    directory_handle root;
    if (const std::error_code ec = directory_handle::current().open_path("/", root)) return ec;
    spare = root.release();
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

}  // namespace core::fs
