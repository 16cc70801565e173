// The writer of an unpacking's entries, and of their record lines, below
// one destination. The main thread (which decompresses and decodes the
// entries) constructs it and completes each operation back from the
// writer thread; the writer thread performs the operations; the special
// bits are applied on the main thread once the writer thread is joined.
// Hand-back: a file that an operation holds whole, or that is opened
// again, the writer thread only makes; the main thread fills and closes
// it. Failure: the writer thread's first failure stays in its operation
// and ends its work; complete() throws it in archive order, with the
// operator's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/content_digest.h"
#include "app/installation_record.h"
#include "app/package/unpack.h"
#include "app/package/write_operation.h"
#include "core/confined_directory.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace cli {

/// Refuses an entry whose name leads outside the destination.
[[noreturn]] void refuse(std::string_view name);

/// A file created with set-user-ID, set-group-ID or sticky bits, which
/// wait until the whole payload is verified.
struct pending_special_bits {
  core::unique_fd file;  ///< kept since the creation, or empty: found again by name
  core::fs::unique_id id;
  unsigned bits = 0;
  std::string relative;
  std::uint32_t recorded_mode = 0;  ///< the mode its record line gives
};

/// Writes entries below one destination, remembering the last parent made.
/// Constructed on the main thread, which decompresses and decodes the
/// entries; perform() then runs on the writer thread, complete() on the
/// main thread with each operation back from the writer, and
/// apply_special_permissions() once the writer is joined.
///
/// Creating a file costs more than writing a small one, and with small
/// files the writer is the slowest of the three threads: so the writer
/// hands each file that an operation holds whole back to the main
/// thread, which writes its content and closes it when the operation comes
/// back, and the two share the work. A file that spans operations the
/// writer writes itself. A file opened again (a later entry that rewrites
/// it) is always handed back, so that its content follows every earlier
/// write to it.
class entry_writer : core::fs::made_directory_listener {
 public:
  entry_writer(const core::fs::directory_handle& destination_directory, std::string destination,
               std::size_t kept_descriptors, core::fs::tree_access access, writeback early,
               record_writer* record);
  entry_writer(const entry_writer&) = delete;
  entry_writer& operator=(const entry_writer&) = delete;
  ~entry_writer() = default;

  /// Applies the set-user-ID, set-group-ID and sticky bits of the files
  /// written. Called only once the end of the archive has been read, which
  /// is when the payload's digest has been checked a second time: until
  /// then a package changed on disk after the signature check could have
  /// its files picked up, but never as privileged programs.
  ///
  /// The bits go to the file that the entry created, through a descriptor:
  /// the one kept since then, or, past the limit of kept descriptors, a
  /// path-only one opened again beneath the destination and checked to be
  /// that same file. No read permission is needed.
  void apply_special_permissions();

  /// The inodes of the directories made; once the writer is joined.
  [[nodiscard]] const std::vector<std::uint64_t>& made_directories() const {
    return root_.made_directories();
  }
  /// The record's amendments; once the special bits are applied.
  [[nodiscard]] std::vector<record_amendment_t> take_amendments() { return std::move(amendments_); }

  /// On the writer thread: carries out the steps of one operation, as far
  /// as the writer's share goes. A failure is kept in the operation, for
  /// complete() to throw in archive order, and ends the writer's work:
  /// later operations pass untouched.
  void perform(write_operation& operation);

  /// On the main thread, with an operation back from the writer:
  /// writes the content of the files handed back and closes those that
  /// end, then throws the writer's failure, if it had one. A step that
  /// begins without ending (the decoding failed within the entry) does
  /// what was possible so far, as writing along would have.
  void complete(write_operation& operation);

 private:
  void directory_made(std::string_view relative, const core::fs::file_status& status) override;
  void record_begin(const write_step& step, const char* data);
  [[nodiscard]] std::uint32_t created_mode(std::uint32_t mode) const;
  void record_end(const std::string& xxh3_128, std::uint64_t size);
  void digest_handed_back(const write_step& step, const char* data);
  void record_handed_back_end();
  void check_recorded_mode(const pending_special_bits& pending, const std::string& failure);
  void perform_step(write_operation& operation, write_step& step);
  void take_back(write_step& step);
  [[nodiscard]] std::string path_of(std::string_view relative) const;
  void make_parent(std::string_view name, std::string_view relative);
  void write_link(write_step& step, const char* data);
  bool create_file(const write_step& step);
  static void write_content(const core::unique_fd& file, const char* data, std::size_t size);
  void close_file(core::unique_fd& file, std::string_view relative) const;
  void remember_special_bits(const core::unique_fd& file, unsigned bits, unsigned mode,
                             std::string_view relative);
  void reopen(pending_special_bits& pending, const std::string& failure);

  record_writer* record_;
  std::vector<record_amendment_t> amendments_;
  writeback early_writeback_;
  std::vector<pending_special_bits> special_permissions_;
  std::size_t kept_limit_;
  std::size_t kept_ = 0;
  std::string destination_;
  core::fs::confined_directory root_;
  std::optional<std::string> last_parent_;
  // The writer thread's.
  core::unique_fd file_;  ///< the file being written
  std::string file_relative_;
  bool handing_back_ = false;  ///< the file begun last is filled by the main thread
  std::uint64_t file_written_ = 0;
  content_digest file_digest_;
  write_step* current_step_ = nullptr;
  bool failed_ = false;
  // The main thread's.
  core::unique_fd handed_back_;  ///< the file handed back being filled
  std::string handed_back_relative_;
  content_digest handed_back_digest_;
  std::string handed_back_xxh3_128_;
  std::uint64_t handed_back_written_ = 0;
  record_entry_t entry_;  ///< the entry begun last, for the record
  bool entry_created_ = false;
};

}  // namespace cli
