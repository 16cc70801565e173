// The journal of an installation built privately: what the run made and
// what it is about to publish, kept in the run's 0700 directory so that
// the next run can finish the job of one that was killed.
//
// It is a text file "journal" of lines: the header "fennik install journal
// 1", then "work D I" (the work directory that the run made in an existing
// location), "directory D I" (each directory the run made) and "published
// T D I NAME" (each entry the run moves into place, in the order it moves
// them; T is d, f, l or o for a directory, a regular file, a symbolic link
// or anything else, NAME in hexadecimal), D and I being the device and
// inode numbers. Lines are appended; an unfinished last line is ignored.
//
// Errors follow core/error_code.h for the file's I/O; read_journal gives
// EINVAL for a file that is not such a journal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace cli {

/// An entry the run moves into place: its name there and what it is.
struct journal_entry_t {
  std::string name;
  core::fs::unique_id id;
  core::fs::file_type type = core::fs::file_type::type_unknown;
};

/// What a journal holds.
struct journal_t {
  core::fs::unique_id work;                      ///< {0, 0} when the run made no work directory
  std::vector<core::fs::unique_id> directories;  ///< sorted once read
  std::vector<journal_entry_t> published;

  /// Sorts the directories, for made_directory().
  void sort_directories();
  /// Whether `id` is a directory the run made (directories sorted).
  [[nodiscard]] bool made_directory(const core::fs::unique_id& id) const;
};

/// "journal": its name in the run's private directory.
[[nodiscard]] std::string_view journal_name();

/// The journal being written: created exclusively, lines appended.
class journal_writer {
 public:
  journal_writer() = default;
  /// Creates the journal in `directory` (0600), with its header.
  [[nodiscard]] std::error_code create(const core::fs::directory_handle& directory);
  /// Appends the lines of `work`, `directories` and `published` and writes
  /// the journal to storage when `sync` is set.
  [[nodiscard]] std::error_code append(const journal_t& lines, bool sync);

 private:
  core::unique_fd file_;
};

/// Reads the journal in `directory`: ENOENT when there is none, EINVAL when
/// the file there is not a journal, EPERM when it is not a regular file of
/// the effective user.
[[nodiscard]] std::error_code read_journal(const core::fs::directory_handle& directory,
                                           journal_t& result);

}  // namespace cli
