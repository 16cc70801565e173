// Unpacking an update archive into a directory: the signature is checked
// first (nothing is created before), then each entry becomes a file (with
// the entry's mode) or a symbolic link, parents created with 0770.
//
// Entry names never reach outside the destination: a ".." component, or a
// name that leads through a symbolic link out of it, is refused before
// anything is written for that entry. Absolute names land below the
// destination.
//
// Throws on the first failure and does not clean up: what was written
// stays, and the caller decides what to remove. Polls for interrupting
// signals between entries and between chunks.
//
// Set-user-ID, set-group-ID and sticky bits are applied only at the end,
// through a descriptor of the file that an entry created. At most
// `kept_descriptors` such descriptors, and no more than a quarter of the
// process's open-file limit, stay open meanwhile; the files past that
// number are found again by name beneath the destination and must still be
// the files created, so a package of many such files cannot exhaust the
// descriptors. The directories written to last stay open too (at most 16,
// and no more than an eighth of the limit), so that an entry beside
// earlier ones costs one open. Files made and not yet written and closed
// take at most another quarter of the limit.
//
// With a record, every entry made (parents included) is written to it in
// the order made, in its final state: the mode after the umask with the
// special bits, the owner and the group the kernel gives it, and for a
// file the XXH3-128 of its content, digested as it is written. A file
// that a later entry rewrites, or whose special bits did not stay, keeps
// its first line: its final state comes back as an amendment.
//
// Every directory and file is created new: an entry found in the way that
// this unpacking did not make (another user's file, directory, FIFO or
// link) fails it with "File exists", and a later entry may rewrite only a
// file that an earlier one created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/installation_record.h"
#include "app/package/update_archive.h"
#include "core/confined_directory.h"
#include "core/directory_handle.h"
#include "core/iostreams/file.h"
#include "core/twine.h"

namespace cli {

/// The path below the destination that an entry name is written to. While
/// nothing has been appended yet, a component whose extension is ".update"
/// contributes only its stem ("x.update/a" gives "x/a").
std::string entry_relative_path(std::string_view name);

/// Files with special bits whose descriptors stay open until the end.
inline constexpr std::size_t default_kept_descriptors = 256;

/// Whether what is written starts on its way to storage at once, for a
/// caller that syncs before it publishes it: its sync then has less left to
/// wait for. Early, each large file starts its writeback (sync_file_range)
/// and, every 64 MiB written, a worker syncs the destination's file system
/// (syncfs through the destination's descriptor) while the unpacking goes
/// on; such a sync that fails fails the unpacking with "Failed to sync
/// installation {destination}".
enum class writeback { left_to_system, started_early };

/// What an unpacking made below its destination.
struct unpacked_tree_t {
  std::vector<std::uint64_t> directories;  ///< the inodes of the directories made
  /// Entries of the record whose final state differs from their line.
  std::vector<record_amendment_t> amendments;
};

/// Where an unpacking records what it makes: `header`, completed with the
/// package's size and digests once its signature is checked (the SHA-256
/// only when the signature pass read the package), is written first.
struct unpack_record_t {
  record_writer& writer;
  record_header_t header;
};

/// Unpacks the archive read from `package` below the open directory
/// `destination_directory`, which messages name `destination`; nothing
/// below it is reached by path. With tree_access::owner_only the caller
/// vouches that nobody else can reach the destination (a private build).
unpacked_tree_t unpack_package(core::iostreams::file_source_t package,
                               const core::fs::directory_handle& destination_directory,
                               const core::twine& destination, const archive_options_t& options,
                               std::size_t kept_descriptors = default_kept_descriptors,
                               core::fs::tree_access access = core::fs::tree_access::shared,
                               writeback early = writeback::left_to_system,
                               unpack_record_t* record = nullptr);

/// Opens the archive at `package_path` and unpacks it as the form above
/// below `destination`, which is created (with missing parents, 0770) and
/// opened once the archive's signature is known to be good.
void unpack_package(const core::twine& package_path, const core::twine& destination,
                    const archive_options_t& options,
                    std::size_t kept_descriptors = default_kept_descriptors);

}  // namespace cli
