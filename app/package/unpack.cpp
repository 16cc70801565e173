#include "app/package/unpack.h"

#include <algorithm>
#include <exception>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "app/content_digest.h"
#include "app/installation_record.h"
#include "app/interruption.h"
#include "core/confined_directory.h"
#include "core/directory_handle.h"
#include "core/error_code.h"
#include "core/fs.h"
#include "core/iostreams/file.h"
#include "core/small_vector.h"
#include "core/system_error.h"
#include "core/worker_pipeline.h"

namespace cli {
namespace {

constexpr std::size_t copy_chunk = 65536;
// Longer link targets cannot be created (PATH_MAX), so they are not read.
constexpr std::uint64_t max_link_target = 4096;
// Operations decoded ahead of the writer thread, each with a chunk.
constexpr std::size_t operations_in_flight = 16;
// Entries that one operation carries at most (empty files need no data).
constexpr std::size_t steps_per_operation = 64;
// At most this share of the descriptors the process may have open is kept
// for files with special bits: the rest are for the unpacking itself.
constexpr std::uint64_t kept_share = 4;
// Directories kept open while writing, so that an entry beside earlier
// ones is not reached from the destination again: a smaller share of the
// descriptors, and few enough to look through at every entry.
constexpr std::uint64_t directory_share = 8;
constexpr std::uint64_t max_kept_directories = 16;
// At most this share of the descriptors may be files that the writer made
// and the main thread has yet to fill and close.
constexpr std::uint64_t handed_back_share = 4;
constexpr std::uint64_t writeback_step = 8 << 20;
constexpr std::uint64_t writeback_least = 1 << 20;

[[noreturn]] void throw_bad_read() {
  throw std::ios_base::failure("bad read", std::make_error_code(std::io_errc::stream));
}

[[noreturn]] void refuse(std::string_view name) {
  throw std::runtime_error(fmt::format("Refusing archive entry outside the destination: {}", name));
}

// Split plainly at '/': the created path is what must not climb, whatever
// a root name or the ".update" rule made of the entry's name.
bool has_dot_dot(std::string_view relative) {
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

/// A file created with set-user-ID, set-group-ID or sticky bits, which
/// wait until the whole payload is verified.
struct pending_special_bits {
  core::unique_fd file;  ///< kept since the creation, or empty: found again by name
  core::fs::unique_id id;
  unsigned bits = 0;
  std::string relative;
  std::uint32_t recorded_mode = 0;  ///< the mode its record line gives
};

/// One entry's share of an operation: for a regular file its creation, a
/// piece of its content and its close, as far as the operation holds them;
/// for a symbolic link the whole link.
struct write_step {
  std::string name;      ///< the entry's name, for a refusal
  std::string relative;  ///< where the entry goes, below the destination
  entry_type type = regular_file;
  std::uint32_t mode = 0;
  bool begins = false;     ///< make the parent, then create the file
  bool ends = false;       ///< close the file, or create the link
  std::size_t offset = 0;  ///< of its bytes (content or link target) in the data
  std::size_t size = 0;
  /// Set by the writer: the content is written, and the file closed, by
  /// the main thread once the operation is back (see entry_writer).
  bool handed_back = false;
  bool empty_first = false;  ///< a file opened again: emptied before its content
  core::unique_fd file;      ///< the file made, when handed back at its beginning
  // Set by the writer for the record.
  /// The directories made for the step, in the order made (the first
  /// `directories_made`; the rest are kept for their strings).
  std::vector<record_entry_t> made_directories;
  std::size_t directories_made = 0;
  bool created = false;       ///< the step's file or link was made by it
  std::uint32_t group = 0;    ///< the group the kernel gave what it made
  std::string xxh3_128;       ///< of a file the writer wrote, at its end
  std::uint64_t written = 0;  ///< that file's size
};

/// What the writer thread is handed at once: steps in archive order whose
/// bytes share one buffer, so that small entries travel together and the
/// two threads meet once per buffer rather than once per entry.
struct write_operation {
  /// steps_per_operation of them, their strings reused from one use to the next.
  std::vector<write_step> steps;
  std::size_t steps_used = 0;
  std::unique_ptr<char[]> data;  ///< copy_chunk bytes
  std::size_t size = 0;          ///< bytes of data used
  std::size_t files_begun = 0;   ///< regular files among the steps that begin
  /// The writer's failure at step failed_step: the steps before it were
  /// carried out, none after it (nor any later operation).
  std::exception_ptr failure;
  std::size_t failed_step = 0;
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
               record_writer* record)
      : record_(record),
        early_writeback_(early),
        kept_limit_(
            std::min<std::uint64_t>(kept_descriptors, core::fs::open_file_limit() / kept_share)),
        destination_(std::move(destination)) {
    if (const std::error_code ec = core::fs::confined_directory::open_at(
            destination_directory, root_, core::fs::confined_directory::resolution::kernel_beneath,
            access)) {
      core::throw_system_error(ec, fmt::format("Failed to create directory {}", destination_));
    }
    root_.keep_directories(static_cast<std::size_t>(
        std::min(max_kept_directories, core::fs::open_file_limit() / directory_share)));
    if (record_ != nullptr) root_.listen(this);
  }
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
  void apply_special_permissions() {
    for (pending_special_bits& pending : special_permissions_) {
      const std::string failure = "Failed to set permissions of " + path_of(pending.relative);
      if (!pending.file) reopen(pending, failure);
      if (const std::error_code ec = core::fs::add_permissions(pending.file.get(), pending.bits)) {
        core::throw_system_error(ec, failure);
      }
      if (record_ != nullptr) check_recorded_mode(pending, failure);
      pending.file.reset();
    }
  }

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
  void perform(write_operation& operation) {
    if (failed_) return;
    for (std::size_t i = 0; i < operation.steps_used; ++i) {
      try {
        perform_step(operation, operation.steps[i]);
      } catch (...) {
        operation.failure = std::current_exception();
        operation.failed_step = i;
        failed_ = true;
        return;
      }
    }
  }

  /// On the main thread, with an operation back from the writer:
  /// writes the content of the files handed back and closes those that
  /// end, then throws the writer's failure, if it had one. A step that
  /// begins without ending (the decoding failed within the entry) does
  /// what was possible so far, as writing along would have.
  void complete(write_operation& operation) {
    // Completed once: the operation is empty from here on.
    const std::size_t used = std::exchange(operation.steps_used, 0);
    const std::exception_ptr failure = std::exchange(operation.failure, nullptr);
    const std::size_t performed = failure ? operation.failed_step : used;
    for (std::size_t i = 0; i < performed; ++i) {
      write_step& step = operation.steps[i];
      const char* data = operation.data.get() + step.offset;
      if (record_ != nullptr) record_begin(step, data);
      if (!step.handed_back) {
        if (step.ends && record_ != nullptr) record_end(step.xxh3_128, step.written);
        continue;
      }
      if (step.begins) take_back(step);
      write_content(handed_back_, data, step.size);
      if (record_ != nullptr) digest_handed_back(step, data);
      if (step.ends) {
        if (record_ != nullptr) record_handed_back_end();
        close_file(handed_back_, handed_back_relative_);
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  /// On the writer thread, while it makes the parents of the current step.
  void directory_made(std::string_view relative, const core::fs::file_status& status) override {
    write_step& step = *current_step_;
    if (step.directories_made == step.made_directories.size()) step.made_directories.emplace_back();
    record_entry_t& made = step.made_directories[step.directories_made++];
    made.path = relative;
    made.type = record_entry_type::directory;
    made.mode = status.permissions;
    made.uid = status.uid;
    made.gid = status.gid;
  }

  /// Records the directories the step made and, when it begins an entry,
  /// that entry as far as it is known.
  void record_begin(const write_step& step, const char* data) {
    for (std::size_t i = 0; i < step.directories_made; ++i) {
      record_->write(step.made_directories[i]);
    }
    if (!step.begins) return;
    entry_.path = step.relative;
    entry_.uid = root_.owner();
    entry_.gid = step.group;
    entry_.target.clear();
    entry_.xxh3_128.clear();
    entry_created_ = step.created;
    if (step.type == symbolic_link) {
      entry_.type = record_entry_type::symlink;
      entry_.mode = 0777;
      entry_.target.assign(data, step.size);
      entry_.size = step.size;
      return;
    }
    entry_.type = record_entry_type::file;
    entry_.mode = created_mode(step.mode);
  }

  /// The mode a file created for an entry of `mode` ends with.
  [[nodiscard]] std::uint32_t created_mode(std::uint32_t mode) const {
    return (mode & 0777 & ~root_.creation_mask()) | (mode & 07000);
  }

  /// Records the entry begun last, which ends with `xxh3_128` and `size`
  /// when it is a file.
  void record_end(const std::string& xxh3_128, std::uint64_t size) {
    if (entry_.type == record_entry_type::file) {
      entry_.xxh3_128 = xxh3_128;
      entry_.size = size;
    }
    record_->write(entry_);
  }

  /// Digests the handed-back file's content in the step; at its end the
  /// digest is in handed_back_xxh3_128_.
  void digest_handed_back(const write_step& step, const char* data) {
    handed_back_written_ += step.size;
    // Most small files travel whole: digested at once, they cost no
    // streaming state.
    if (step.begins && step.ends) {
      content_digest::hex_of(data, step.size, handed_back_xxh3_128_);
      return;
    }
    if (step.begins) handed_back_digest_.restart();
    handed_back_digest_.update(data, step.size);
    if (step.ends) handed_back_digest_.hex(handed_back_xxh3_128_);
  }

  /// Records the handed-back file that ends: a rewritten one, already
  /// recorded where it was made, gets an amendment with its new content.
  void record_handed_back_end() {
    const std::string& digest = handed_back_xxh3_128_;
    if (entry_created_) {
      record_end(digest, handed_back_written_);
      return;
    }
    record_amendment_t amendment;
    if (const std::error_code ec = core::fs::identity(handed_back_.get(), amendment.id)) {
      core::throw_system_error(ec, "Failed to write file " + path_of(handed_back_relative_));
    }
    amendment.rewritten = true;
    amendment.size = handed_back_written_;
    amendment.xxh3_128 = digest;
    amendments_.push_back(std::move(amendment));
  }

  /// The kernel may drop a special bit (set-group-ID for a group the user
  /// is not in): the record then gets the mode the file has.
  void check_recorded_mode(const pending_special_bits& pending, const std::string& failure) {
    core::fs::file_status status;
    if (const std::error_code ec = core::fs::status(pending.file.get(), status)) {
      core::throw_system_error(ec, failure);
    }
    if (status.permissions != pending.recorded_mode) {
      amendments_.push_back({pending.id, status.permissions, false, 0, {}});
    }
  }

  void perform_step(write_operation& operation, write_step& step) {
    const char* data = operation.data.get() + step.offset;
    current_step_ = &step;
    if (step.begins) make_parent(step.name, step.relative);
    if (step.type == symbolic_link) {
      if (step.ends) write_link(step, data);
      return;
    }
    if (step.begins) {
      const bool created = create_file(step);
      step.created = created;
      step.group = root_.last_entry_group();
      // A file that travels whole is filled by the main thread; so is a
      // file opened again, whose content must follow every earlier write to
      // it, some of which the main thread may still owe.
      handing_back_ = !created || step.ends;
      if (handing_back_) {
        step.file = std::move(file_);
        step.empty_first = !created;
      } else if (record_ != nullptr) {
        file_digest_.restart();
      }
    }
    step.handed_back = handing_back_;
    if (handing_back_) return;
    write_content(file_, data, step.size);
    if (record_ != nullptr) file_digest_.update(data, step.size);
    const std::uint64_t before = file_written_;
    file_written_ += step.size;
    if (step.ends && record_ != nullptr) {
      file_digest_.hex(step.xxh3_128);
      step.written = file_written_;
    }
    // A large file starts on its way to storage while the rest is unpacked,
    // so that the sync before the publish has less to wait for.
    if (early_writeback_ == writeback::started_early &&
        (file_written_ / writeback_step != before / writeback_step ||
         (step.ends && file_written_ >= writeback_least))) {
      (void)core::fs::start_writeback(file_.get());
    }
    if (step.ends) close_file(file_, file_relative_);
  }

  /// Takes over the file of a step that begins, emptied if it was opened
  /// again.
  void take_back(write_step& step) {
    handed_back_ = std::move(step.file);
    handed_back_relative_ = step.relative;
    handed_back_written_ = 0;
    if (!step.empty_first) return;
    if (const std::error_code ec = core::fs::empty_file(handed_back_.get())) {
      core::throw_system_error(ec, fmt::format("Failed to create file {}", path_of(step.relative)));
    }
  }

  /// The destination path of `relative`, composed only for messages: the
  /// writes themselves go through root_.
  [[nodiscard]] std::string path_of(std::string_view relative) const {
    core::small_vector<char, 256> path;
    core::fs::path::append(path, destination_, relative);
    return std::string(core::as_string_view(path));
  }

  void make_parent(std::string_view name, std::string_view relative) {
    const std::string_view parent = core::fs::path::parent_path(relative);
    if (parent == last_parent_) return;
    if (const std::error_code ec = root_.create_directories(parent, 0770)) {
      if (ec == std::errc::cross_device_link) refuse(name);
      core::throw_system_error(ec, fmt::format("Failed to create directory {}",
                                               core::fs::path::parent_path(path_of(relative))));
    }
    last_parent_ = parent;
  }

  void write_link(write_step& step, const char* data) {
    const std::string_view link_target(data, step.size);
    if (const std::error_code ec = root_.create_link(link_target, step.relative)) {
      if (ec == std::errc::cross_device_link) refuse(step.name);
      core::throw_system_error(ec, fmt::format("Failed to create symlink from {} to {}",
                                               link_target, path_of(step.relative)));
    }
    step.created = true;
    step.group = root_.last_entry_group();
  }

  /// Opens the step's file as file_; true when it was created.
  bool create_file(const write_step& step) {
    const std::string_view relative = step.relative;
    file_.reset();
    file_written_ = 0;
    file_relative_ = relative;
    bool created = false;
    if (const std::error_code ec = root_.open_file_for_write(
            relative, step.mode & 0777, file_, created, core::fs::earlier_content::kept)) {
      if (ec == std::errc::cross_device_link) refuse(step.name);
      core::throw_system_error(ec, fmt::format("Failed to create file {}", path_of(relative)));
    }
    // The creation of a file decides its mode, special bits included; a
    // later entry that rewrites it, under whatever spelling, changes none.
    if (created && (step.mode & 07000) != 0) {
      remember_special_bits(file_, step.mode & 07000, step.mode, relative);
    }
    return created;
  }

  static void write_content(const core::unique_fd& file, const char* data, std::size_t size) {
    if (size == 0) return;
    // Written whole, so that a full disk is reported with its own errno
    // rather than whatever a short write left behind.
    if (const auto ec = core::fs::write_native_file(file.get(), data, size)) {
      throw std::ios_base::failure("failed writing: " + ec.message());
    }
  }

  void close_file(core::unique_fd& file, std::string_view relative) const {
    // Closing is where some file systems report that the data did not fit.
    if (const std::error_code ec = file.close()) {
      core::throw_system_error(ec, fmt::format("Failed to write file {}", path_of(relative)));
    }
  }

  void remember_special_bits(const core::unique_fd& file, unsigned bits, unsigned mode,
                             std::string_view relative) {
    const auto fail = [&](const std::error_code& ec) {
      core::throw_system_error(ec, "Failed to set permissions of " + path_of(relative));
    };
    pending_special_bits pending{{}, {}, bits, std::string(relative), created_mode(bits | mode)};
    if (const std::error_code ec = core::fs::identity(file.get(), pending.id)) fail(ec);
    // Past the limit, or without a descriptor to spare, the file is found
    // again by name at the end.
    if (kept_ < kept_limit_) {
      pending.file = core::duplicate_descriptor(file.get());
      if (pending.file) ++kept_;
    }
    special_permissions_.push_back(std::move(pending));
  }

  /// Finds the file of `pending` again by its name, without following a
  /// final link; fails unless it is still the file that was created.
  void reopen(pending_special_bits& pending, const std::string& failure) {
    if (const std::error_code ec = root_.open_path(pending.relative, pending.file)) {
      core::throw_system_error(ec, failure);
    }
    core::fs::unique_id id;
    if (const std::error_code ec = core::fs::identity(pending.file.get(), id)) {
      core::throw_system_error(ec, failure);
    }
    if (id != pending.id) throw std::runtime_error(failure + ": the file was replaced");
  }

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

using write_pipeline = core::worker_pipeline<write_operation>;

/// Fills operations with the entries' steps on the main thread and
/// hands each over when its buffer or its steps are used up; completes each
/// one that comes back before it is filled again.
class operation_filler {
 public:
  operation_filler(write_pipeline& pipeline, entry_writer& writer, std::size_t pool_size)
      : pipeline_(pipeline),
        writer_(writer),
        pool_size_(pool_size),
        files_limit_(static_cast<std::size_t>(
            std::max<std::uint64_t>(1, core::fs::open_file_limit() / handed_back_share))) {}

  /// Adds the steps of `entry`, which goes to `relative`, with its content.
  void add(update_archive_reader& reader, archive_entry_t& entry, const std::string& relative) {
    if (entry.type == symbolic_link) {
      add_link(reader, entry, relative);
    } else {
      add_file(reader, entry, relative);
    }
  }

  /// Whether completing an operation threw: the writer's failure, or one
  /// in writing what it handed back.
  [[nodiscard]] bool completion_failed() const { return completion_failed_; }

  /// At the end of the archive, or after a failure of the decoding: hands
  /// over what is held and completes every operation until all are back.
  /// Throws the first failure of the writer or of a completion.
  void finish() {
    if (pipeline_.holding()) pipeline_.hand_over();
    // Operations come back in the order handed over: the pool's first
    // pool_size_ to come back are each of them once.
    for (std::size_t i = 0; i < pool_size_; ++i) {
      if (i > 0) pipeline_.hand_over();
      (void)fresh_operation();
    }
  }

 private:
  /// The operation being filled, with room for a step and `bytes` of data
  /// (and a file more when `file` is set): the one held, or else (handing
  /// that one over) the next from the pool.
  write_operation& operation_with_room(std::size_t bytes, bool file) {
    if (pipeline_.holding()) {
      write_operation& held = pipeline_.acquire();
      if (held.steps_used < held.steps.size() && copy_chunk - held.size >= bytes &&
          !(file && files_open_ >= files_limit_)) {
        return held;
      }
      pipeline_.hand_over();
    }
    write_operation* fresh = &fresh_operation();
    // The files that the writer may hand back stay within their share of
    // the descriptors: each operation that comes back closes its own.
    while (file && files_open_ >= files_limit_) {
      pipeline_.hand_over();
      fresh = &fresh_operation();
    }
    return *fresh;
  }

  /// The next operation from the pool, completed and emptied.
  write_operation& fresh_operation() {
    write_operation& fresh = pipeline_.acquire();
    files_open_ -= fresh.files_begun;
    fresh.files_begun = 0;
    try {
      writer_.complete(fresh);
    } catch (...) {
      completion_failed_ = true;
      throw;
    }
    fresh.size = 0;
    return fresh;
  }

  static write_step& next_step(write_operation& operation) {
    write_step& step = operation.steps[operation.steps_used++];
    step.offset = operation.size;
    step.size = 0;
    step.begins = false;
    step.ends = false;
    step.type = regular_file;
    step.handed_back = false;
    step.empty_first = false;
    step.file.reset();
    step.directories_made = 0;
    step.created = false;
    return step;
  }

  write_step& begin(write_operation& operation, archive_entry_t& entry,
                    const std::string& relative) {
    write_step& step = next_step(operation);
    step.name = entry.name;
    step.relative = relative;
    step.type = entry.type == symbolic_link ? symbolic_link : regular_file;
    step.mode = entry.mode;
    step.begins = true;
    if (step.type == regular_file) {
      ++operation.files_begun;
      ++files_open_;
    }
    return step;
  }

  /// A link's target is read whole into one operation.
  void add_link(update_archive_reader& reader, archive_entry_t& entry,
                const std::string& relative) {
    if (entry.size == 0 || entry.size > max_link_target) throw_bad_read();
    write_operation& operation = operation_with_room(entry.size, false);
    write_step& step = begin(operation, entry, relative);
    while (step.size < entry.size) {
      const std::streamsize result =
          read_content(reader, operation.data.get() + operation.size,
                       static_cast<std::streamsize>(entry.size - step.size));
      if (result <= 0) throw_bad_read();
      step.size += static_cast<std::size_t>(result);
      operation.size += static_cast<std::size_t>(result);
    }
    step.ends = true;
  }

  /// A file's content goes in as far as the operation has room, the rest
  /// in steps of the next ones; the last step closes the file.
  void add_file(update_archive_reader& reader, archive_entry_t& entry,
                const std::string& relative) {
    write_operation* operation = &operation_with_room(0, true);
    write_step* step = &begin(*operation, entry, relative);
    for (;;) {
      throw_if_interrupted();
      if (operation->size == copy_chunk) {
        pipeline_.hand_over();
        operation = &operation_with_room(0, false);
        step = &next_step(*operation);
      }
      const std::streamsize result =
          read_content(reader, operation->data.get() + operation->size,
                       static_cast<std::streamsize>(copy_chunk - operation->size));
      if (result == -1) break;
      step->size += static_cast<std::size_t>(result);
      operation->size += static_cast<std::size_t>(result);
    }
    step->ends = true;
  }

  write_pipeline& pipeline_;
  entry_writer& writer_;
  std::size_t pool_size_;
  /// Files begun in operations not yet completed, and their limit.
  std::size_t files_open_ = 0;
  std::size_t files_limit_;
  bool completion_failed_ = false;
};

/// Decodes the entries on the calling thread while `writer` writes them on
/// a writer thread, in archive order.
void decode_entries(update_archive_reader& reader, entry_writer& writer) {
  std::vector<write_operation> pool(operations_in_flight);
  for (write_operation& operation : pool) {
    operation.steps.resize(steps_per_operation);
    operation.data = std::unique_ptr<char[]>(new char[copy_chunk]);
  }
  write_pipeline pipeline(
      std::move(pool), [&writer](write_operation& operation) { writer.perform(operation); },
      &throw_if_interrupted);
  if (const std::error_code ec = pipeline.start()) {
    core::throw_system_error(ec, "Failed to start a worker thread");
  }
  operation_filler filler(pipeline, writer, operations_in_flight);
  try {
    while (auto entry = next_entry(reader)) {
      throw_if_interrupted();
      const std::string relative = entry_relative_path(entry->name);
      if (has_dot_dot(relative)) refuse(entry->name);
      filler.add(reader, *entry, relative);
    }
    filler.finish();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    // When decoding failed, what was decoded before, the failing entry's
    // part included, is written too, as it would have been without a
    // writer thread; a failure in writing it came first.
    if (!filler.completion_failed()) {
      try {
        filler.finish();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    pipeline.fail(failure);
  }
  pipeline.finish();
}

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void write_record_header(const update_archive_reader& reader, unpack_record_t& record) {
  record.header.package_size = reader.package_size();
  record.header.payload_sha512 =
      to_lower_hex(bytes_of(reader.payload_digest().data(), reader.payload_digest().size()));
  const std::vector<unsigned char>& sha256 = reader.package_sha256();
  if (!sha256.empty()) {
    record.header.package_sha256 = to_lower_hex(bytes_of(sha256.data(), sha256.size()));
  }
  record.writer.write(record.header);
}

/// Opens the archive that `package` holds (checking its signature), and
/// only then asks `destination_directory` for the directory to unpack it
/// into.
template <class DestinationOpener>
unpacked_tree_t unpack(core::iostreams::file_source_t& package, const core::twine& destination,
                       const archive_options_t& options, std::size_t kept_descriptors,
                       core::fs::tree_access access, writeback early,
                       const DestinationOpener& destination_directory, unpack_record_t* record) {
  update_archive_reader reader =
      open_update_archive(core::iostreams::universal_source(package), options);
  if (record != nullptr) write_record_header(reader, *record);
  entry_writer writer(destination_directory(), destination.str(), kept_descriptors, access, early,
                      record != nullptr ? &record->writer : nullptr);
  decode_entries(reader, writer);
  writer.apply_special_permissions();
  return {writer.made_directories(), writer.take_amendments()};
}

}  // namespace

std::string entry_relative_path(std::string_view name) {
  core::small_vector<char, 256> relative;
  for (auto it = core::fs::path::begin(name), end = core::fs::path::end(name); it != end; ++it) {
    std::string_view component = *it;
    if (relative.empty() && core::fs::path::extension(component) == ".update") {
      component = core::fs::path::stem(component);
      if (component.empty()) continue;
    }
    core::fs::path::append(relative, component);
  }
  return std::string(core::as_string_view(relative));
}

unpacked_tree_t unpack_package(core::iostreams::file_source_t package,
                               const core::fs::directory_handle& destination_directory,
                               const core::twine& destination, const archive_options_t& options,
                               std::size_t kept_descriptors, core::fs::tree_access access,
                               writeback early, unpack_record_t* record) {
  return unpack(
      package, destination, options, kept_descriptors, access, early,
      [&]() -> const core::fs::directory_handle& { return destination_directory; }, record);
}

void unpack_package(const core::twine& package_path, const core::twine& destination,
                    const archive_options_t& options, std::size_t kept_descriptors) {
  core::iostreams::file_source_t package(package_path);
  core::fs::directory_handle directory;
  (void)unpack(
      package, destination, options, kept_descriptors, core::fs::tree_access::shared,
      writeback::left_to_system,
      [&]() -> const core::fs::directory_handle& {
        // Made only once the signature is known to be good.
        if (const std::error_code ec = core::fs::create_directories(destination, true, 0770)) {
          core::throw_system_error(ec, "Failed to create directory " + destination);
        }
        if (const std::error_code ec = core::fs::directory_handle::current().open_directory(
                destination, directory, core::fs::open_option::follow_link)) {
          core::throw_system_error(ec, "Failed to create directory " + destination);
        }
        return directory;
      },
      nullptr);
}

}  // namespace cli
