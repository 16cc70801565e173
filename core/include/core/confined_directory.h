// A directory whose contents can be created and written but never left:
// every relative name is resolved by the kernel beneath the directory
// (openat2 with RESOLVE_BENEATH), so neither a ".." component nor a
// symbolic link (absolute, or climbing out) can reach anything outside.
// Symbolic links that stay inside are followed. On kernels without openat2
// the names are walked one component at a time and no symbolic link is
// followed at all.
//
// Nothing inside that this object did not make is written to or created
// in: every directory and file is created new, and an entry found in its
// place is used only when this object made it (known by its identity and
// owned by the effective user), so that another user who can write below
// the directory cannot have a file of theirs written or a directory of
// theirs used. No open blocks: a FIFO or device found in a file's place is
// never waited for, and only regular files are written.
//
// Error contract as in core/fs.h: every operation returns std::error_code
// (generic category); EXDEV (std::errc::cross_device_link) means the name
// would leave the directory, EINVAL that it holds a NUL byte, EEXIST that
// an entry on the way is not one this object made. Nothing throws apart
// from allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/twine.h"
#include "core/unique_fd.h"

namespace core::fs {

class confined_directory {
 public:
  /// How names are resolved.
  enum class resolution {
    kernel_beneath,  ///< openat2 RESOLVE_BENEATH, walking components on ENOSYS
    component_walk,  ///< component by component, refusing every symbolic link
  };

  /// Not open; every operation fails with EBADF.
  confined_directory() = default;

  /// Opens the existing directory `path` (symbolic links in `path` itself
  /// are followed: the caller chose it).
  static std::error_code open(const twine& path, confined_directory& result,
                              resolution how = resolution::kernel_beneath);
  /// Confines to the open directory `directory` (through a duplicate of the
  /// descriptor: the caller keeps its own).
  static std::error_code open_at(int directory, confined_directory& result,
                                 resolution how = resolution::kernel_beneath);

  /// Creates `relative` and its missing parents with `permissions`
  /// (& ~umask); a directory that exists is accepted only when this object
  /// made it (or it is the directory itself), EEXIST otherwise. "" is the
  /// directory itself.
  std::error_code create_directories(std::string_view relative, unsigned permissions = 0770);
  /// Opens `relative` write-only and close-on-exec in a directory this
  /// object made: created exclusively with `mode` (& ~umask) when missing
  /// (then `created` is set); a regular file that this object created
  /// before is opened again and emptied; anything else there gives EEXIST.
  std::error_code open_file_for_write(std::string_view relative, unsigned mode, unique_fd& fd,
                                      bool& created);
  /// Opens `relative` as a path-only descriptor (O_PATH): the entry itself
  /// when it is a symbolic link, never what it points to.
  std::error_code open_path(std::string_view relative, unique_fd& fd);
  /// Creates a symbolic link at `relative`, in a directory this object
  /// made, whose content is `target`, as given (it may point anywhere:
  /// writes through it are confined anyway).
  std::error_code create_link(const twine& target, std::string_view relative);

 private:
  std::error_code open_beneath(std::string_view relative, int flags, unsigned mode, unique_fd& fd);
  /// Opens the split name one component at a time, refusing every link.
  std::error_code walk_beneath(const std::vector<std::string_view>& components, int flags,
                               unsigned mode, unique_fd& fd);
  /// The directory that holds the last of `components`, which must be one
  /// this object made; kept open for the next entry in the same directory.
  std::error_code made_parent(const std::vector<std::string_view>& components, int& parent);
  /// Succeeds when the open `fd` is the directory itself or an entry this
  /// object made (and still the effective user's); EEXIST otherwise.
  std::error_code check_made(int fd);
  /// Remembers the open `fd` as made by this object; EEXIST when it is not
  /// the effective user's (then someone else's was put in its place).
  std::error_code remember_made(int fd);
  bool was_made(const unique_id& id);

  unique_fd descriptor_;
  resolution resolution_ = resolution::kernel_beneath;
  unique_id root_;
  /// A set of inode numbers in one flat table (open addressing), some 16
  /// bytes an entry.
  class inode_set {
   public:
    void insert(std::uint64_t inode);
    bool contains(std::uint64_t inode) const;

   private:
    std::size_t slot_of(std::uint64_t inode) const;
    void grow();

    std::unique_ptr<std::uint64_t[]> slots_;  ///< 0 for a free slot
    std::size_t capacity_ = 0;                ///< a power of two
    std::size_t count_ = 0;
    bool has_zero_ = false;
  };

  /// The inodes of what this object made, all on the directory's device.
  inode_set made_;
  /// The directory of the last entry, as made_parent() found it.
  unique_fd parent_;
  std::string parent_relative_;
};

}  // namespace core::fs
