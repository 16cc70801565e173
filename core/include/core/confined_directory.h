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
// The directories used last stay open (a few, keyed by their names), so
// that an entry beside the previous ones costs one open: each was made by
// this object or checked when it was opened, and a directory removed or
// replaced since is never written into. A file created in a directory
// that only the effective user can write is known by its name there
// rather than by its identity: nobody else can put anything in its place.
//
// It also tells what the kernel made of each entry it creates (the mode
// after the umask, the owner, the group a set-group-ID parent hands down),
// from what it learnt anyway, without a system call per entry.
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

#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/twine.h"
#include "core/unique_fd.h"

namespace core::fs {

/// What open_file_for_write does with a file it opens again.
enum class earlier_content { emptied, kept };

/// Who else can reach the confined directory.
enum class tree_access {
  shared,      ///< others may be able to write below it
  owner_only,  ///< it lies below a 0700 directory of the effective user
};

/// Told of each directory a confined_directory makes, as the kernel made it.
class made_directory_listener {
 public:
  virtual void directory_made(std::string_view relative, const file_status& status) = 0;

 protected:
  ~made_directory_listener() = default;
};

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
  [[nodiscard]] static std::error_code open(const twine& path, confined_directory& result,
                                            resolution how = resolution::kernel_beneath);
  /// Confines to the open directory `directory` (through a duplicate of the
  /// descriptor: the caller keeps its own). With tree_access::owner_only
  /// the caller vouches that nobody but the effective user can reach it:
  /// every directory below then counts as one only that user can change.
  [[nodiscard]] static std::error_code open_at(const directory_handle& directory,
                                               confined_directory& result,
                                               resolution how = resolution::kernel_beneath,
                                               tree_access access = tree_access::shared);

  /// Keeps at most `count` directories open besides the directory itself
  /// (at least one); one until told otherwise.
  void keep_directories(std::size_t count);

  /// Creates `relative` and its missing parents with `permissions`
  /// (& ~umask), starting from the deepest one kept open; a directory that
  /// exists is accepted only when this object made it (or it is the
  /// directory itself), EEXIST otherwise. "" is the directory itself. A
  /// directory kept open is taken as it is, without a system call.
  [[nodiscard]] std::error_code create_directories(std::string_view relative,
                                                   unsigned permissions = 0770);
  /// Opens `relative` write-only and close-on-exec in a directory this
  /// object made: created exclusively with `mode` (& ~umask) when missing
  /// (then `created` is set); a regular file that this object created
  /// before is opened again, and emptied unless `earlier` says to keep
  /// its content (for a caller that empties it later, in order with the
  /// writes still due to it); anything else there gives EEXIST.
  [[nodiscard]] std::error_code open_file_for_write(
      std::string_view relative, unsigned mode, unique_fd& fd, bool& created,
      earlier_content earlier = earlier_content::emptied);
  /// Opens `relative` as a path-only descriptor (O_PATH): the entry itself
  /// when it is a symbolic link, never what it points to.
  [[nodiscard]] std::error_code open_path(std::string_view relative, unique_fd& fd);
  /// Creates a symbolic link at `relative`, in a directory this object
  /// made, whose content is `target`, as given (it may point anywhere:
  /// writes through it are confined anyway).
  [[nodiscard]] std::error_code create_link(const twine& target, std::string_view relative);

  /// Tells `listener` (null: nobody) of every directory made from now on;
  /// it is called on the thread that makes them.
  void listen(made_directory_listener* listener) { listener_ = listener; }
  /// The umask of the process when the directory was opened: new entries
  /// get the permissions asked for without these bits.
  [[nodiscard]] unsigned creation_mask() const { return creation_mask_; }
  /// The effective user, the owner of every entry this object makes.
  [[nodiscard]] std::uint32_t owner() const { return user_; }
  /// The group that the entry created last by open_file_for_write or
  /// create_link got: its directory's when that is set-group-ID, else the
  /// effective group.
  [[nodiscard]] std::uint32_t last_entry_group() const { return last_entry_group_; }

  /// The inodes of the directories this object made, in the order made.
  [[nodiscard]] const std::vector<std::uint64_t>& made_directories() const {
    return made_directories_;
  }

 private:
  /// What open_beneath opens at the end of a name.
  enum class opening {
    directory,       ///< a directory, path-only
    entry,           ///< the entry itself, path-only (a link too)
    file_for_write,  ///< an existing file of any type, write-only, never waiting
  };

  /// An open directory below this one (or this one itself) that this
  /// object made or checked.
  struct kept_directory {
    std::string relative;  ///< its name below the directory (unused for itself)
    directory_handle directory;
    std::uint64_t inode = 0;
    bool owner_only = false;  ///< no user but the effective one can add entries
    /// No user but the effective one can move it (or a directory above it)
    /// away from its name: reused without a look; else checked at each use.
    bool stays = false;
    std::uint64_t last_use = 0;
    std::uint32_t entry_group = 0;  ///< the group of the entries made in it
  };

  [[nodiscard]] std::error_code open_beneath(std::string_view relative, opening what,
                                             unique_fd& fd);
  /// Opens the split name one component at a time, refusing every link.
  [[nodiscard]] std::error_code walk_beneath(const std::vector<std::string_view>& components,
                                             opening what, unique_fd& fd);
  /// The directory that holds the last of `components`, which must exist
  /// and be one this object made; kept open for the next entries.
  [[nodiscard]] std::error_code made_parent(const std::vector<std::string_view>& components,
                                            const kept_directory*& parent);
  /// The kept directory `relative` ("." for the directory itself), or null.
  [[nodiscard]] const kept_directory* find_kept(const std::string& relative);
  /// Keeps `directory`, of `status`, under `relative`, closing the one
  /// used longest ago when there is no room; `stays` as in kept_directory.
  const kept_directory* keep(std::string relative, directory_handle directory,
                             const file_status& status, bool stays);
  /// Whether the kept `kept` is still the directory at its name beneath
  /// the directory itself.
  [[nodiscard]] bool still_in_place(const kept_directory& kept);
  /// Opens the directory that the first `count` of `components` name,
  /// path-only; where others can write (shared, resolved by the kernel) one
  /// component at a time, following only links this object made (EEXIST
  /// for another, EXDEV for one that leaves).
  [[nodiscard]] std::error_code open_made_path(const std::vector<std::string_view>& components,
                                               std::size_t count, unique_fd& fd);
  /// Creates `components` from the `known`-th on, below the kept `start`.
  [[nodiscard]] std::error_code create_below(const std::vector<std::string_view>& components,
                                             std::size_t known, const kept_directory* start,
                                             unsigned permissions);
  /// Succeeds when the open `fd` is the directory itself or an entry this
  /// object made (and still the effective user's); EEXIST otherwise.
  /// `opened` receives its status.
  [[nodiscard]] std::error_code check_made(int fd, file_status& opened);
  /// Remembers the open `fd` as made by this object; EEXIST when it is not
  /// the effective user's (then someone else's was put in its place).
  /// `opened` receives its status.
  [[nodiscard]] std::error_code remember_made(int fd, file_status& opened);
  [[nodiscard]] bool was_made(const unique_id& id) const;
  /// Whether the regular file `name` of `parent` was created by this
  /// object, as far as its name tells (see the class comment).
  [[nodiscard]] bool was_named(const kept_directory& parent, std::string_view name) const;

  resolution resolution_ = resolution::kernel_beneath;
  tree_access access_ = tree_access::shared;
  std::uint32_t user_ = 0;   ///< the effective user
  std::uint32_t group_ = 0;  ///< the effective group
  unsigned creation_mask_ = 0;
  std::uint32_t last_entry_group_ = 0;
  made_directory_listener* listener_ = nullptr;
  unique_id root_;
  /// The directory itself, held as kept directories are.
  kept_directory root_entry_;
  /// A set of 64-bit keys in one flat table (open addressing), some 16
  /// bytes an entry.
  class inode_set {
   public:
    void insert(std::uint64_t inode);
    [[nodiscard]] bool contains(std::uint64_t inode) const;

   private:
    [[nodiscard]] std::size_t slot_of(std::uint64_t inode) const;
    void grow();

    std::unique_ptr<std::uint64_t[]> slots_;  ///< 0 for a free slot
    std::size_t capacity_ = 0;                ///< a power of two
    std::size_t count_ = 0;
    bool has_zero_ = false;
  };

  /// The inodes of what this object made, all on the directory's device.
  inode_set made_;
  /// The files this object created in directories only the effective user
  /// can write, as a hash of the directory's inode and the file's name.
  inode_set named_;
  /// The symbolic links this object made, where others can write.
  inode_set made_links_;
  std::vector<std::uint64_t> made_directories_;
  /// The directories used last, at most kept_limit_ of them.
  std::vector<kept_directory> kept_;
  std::size_t kept_limit_ = 1;
  std::uint64_t uses_ = 0;
};

}  // namespace core::fs
