// What emptying a directory takes besides the directory itself: the
// options of directory_handle::remove_contents (directory_handle.h, whose
// methods the walk is, defined in directory_removal.cpp), the filter that
// decides what it may take, and the resources set aside for it. The walk
// goes by descriptor, in the manner of rm -rf: it enters a directory by its
// name and leaves it through "..", checking on the way up that ".." is
// still the directory it came from, and never follows a symbolic link.
//
// Errors follow core/error_code.h.
#pragma once

#include <memory>
#include <system_error>
#include <vector>

#include "core/error_code.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace core::fs {

/// How remove_contents() treats what it cannot or may not remove.
enum class removal_option : unsigned {
  none = 0,                       ///< removes what it can, and returns the first failure
  stop_at_first_error = 1U << 0,  ///< returns the first failure at once
  keep_special_files = 1U << 1,   ///< devices, FIFOs and sockets stay, each an EPERM failure
};
[[nodiscard]] constexpr removal_option operator|(removal_option a, removal_option b) {
  return combine(a, b);
}

/// Decides which entries remove_contents may take: an entry it refuses
/// stays (no failure), and so does every directory above it.
class removal_filter {
 public:
  virtual ~removal_filter() = default;
  /// Whether the entry of `status` (its own, never a link's target), found
  /// in the directory `parent`, may be removed, or entered when it is a
  /// directory.
  [[nodiscard]] virtual bool may_remove(const unique_id& parent,
                                        const file_status& status) const = 0;
};

/// What remove_contents needs, set aside ahead of time: two spare
/// descriptors, the buffer that directories are read into, and room for
/// the walk's bookkeeping. Set aside before a run changes anything, it lets
/// the run's rollback work when the process has no descriptor or memory
/// left by then.
class removal_reserve {
 public:
  removal_reserve() = default;
  removal_reserve(const removal_reserve&) = delete;
  removal_reserve& operator=(const removal_reserve&) = delete;

  /// Sets the resources aside: EMFILE or ENOMEM when they are not there.
  [[nodiscard]] std::error_code reserve();
  /// Whether reserve() succeeded and remove_contents has not yet used the
  /// descriptors.
  [[nodiscard]] bool holds_descriptors() const { return static_cast<bool>(spares_[0]); }

 private:
  friend class directory_handle;

  unique_fd spares_[2];
  std::unique_ptr<char[]> buffer_;
  std::vector<unique_id> parents_;
  std::vector<unique_id> given_up_;
};

namespace detail {

/// Test seam: while set, `hook` is called each time remove_contents() has
/// emptied a directory below its own and is about to climb back to the
/// parent it came from, so that a test can move that directory meanwhile.
/// The program never sets it.
void set_removal_climb_hook(void (*hook)());

}  // namespace detail

}  // namespace core::fs
