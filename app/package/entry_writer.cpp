#include "app/package/entry_writer.h"

#include <algorithm>
#include <exception>
#include <ios>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include "core/error_code.h"
#include "core/small_vector.h"
#include "core/system_error.h"

namespace cli {
namespace {

// At most this share of the descriptors the process may have open is kept
// for files with special bits: the rest are for the unpacking itself.
constexpr std::uint64_t kept_share = 4;
// Directories kept open while writing, so that an entry beside earlier
// ones is not reached from the destination again: a smaller share of the
// descriptors, and few enough to look through at every entry.
constexpr std::uint64_t directory_share = 8;
constexpr std::uint64_t max_kept_directories = 16;
constexpr std::uint64_t writeback_step = 8 << 20;
constexpr std::uint64_t writeback_least = 1 << 20;

}  // namespace

[[noreturn]] void refuse(std::string_view name) {
  throw std::runtime_error(fmt::format("Refusing archive entry outside the destination: {}", name));
}

entry_writer::entry_writer(const core::fs::directory_handle& destination_directory,
                           std::string destination, std::size_t kept_descriptors,
                           core::fs::tree_access access, writeback early, record_writer* record)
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
void entry_writer::apply_special_permissions() {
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

void entry_writer::perform(write_operation& operation) {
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

void entry_writer::complete(write_operation& operation) {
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

/// On the writer thread, while it makes the parents of the current step.
void entry_writer::directory_made(std::string_view relative, const core::fs::file_status& status) {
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
void entry_writer::record_begin(const write_step& step, const char* data) {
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
std::uint32_t entry_writer::created_mode(std::uint32_t mode) const {
  return (mode & 0777 & ~root_.creation_mask()) | (mode & 07000);
}

/// Records the entry begun last, which ends with `xxh3_128` and `size`
/// when it is a file.
void entry_writer::record_end(const std::string& xxh3_128, std::uint64_t size) {
  if (entry_.type == record_entry_type::file) {
    entry_.xxh3_128 = xxh3_128;
    entry_.size = size;
  }
  record_->write(entry_);
}

/// Digests the handed-back file's content in the step; at its end the
/// digest is in handed_back_xxh3_128_.
void entry_writer::digest_handed_back(const write_step& step, const char* data) {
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
void entry_writer::record_handed_back_end() {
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
void entry_writer::check_recorded_mode(const pending_special_bits& pending,
                                       const std::string& failure) {
  core::fs::file_status status;
  if (const std::error_code ec = core::fs::status(pending.file.get(), status)) {
    core::throw_system_error(ec, failure);
  }
  if (status.permissions != pending.recorded_mode) {
    amendments_.push_back({pending.id, status.permissions, false, 0, {}});
  }
}

void entry_writer::perform_step(write_operation& operation, write_step& step) {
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
void entry_writer::take_back(write_step& step) {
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
std::string entry_writer::path_of(std::string_view relative) const {
  core::small_vector<char, 256> path;
  core::fs::path::append(path, destination_, relative);
  return std::string(core::as_string_view(path));
}

void entry_writer::make_parent(std::string_view name, std::string_view relative) {
  const std::string_view parent = core::fs::path::parent_path(relative);
  if (parent == last_parent_) return;
  if (const std::error_code ec = root_.create_directories(parent, 0770)) {
    if (ec == std::errc::cross_device_link) refuse(name);
    core::throw_system_error(ec, fmt::format("Failed to create directory {}",
                                             core::fs::path::parent_path(path_of(relative))));
  }
  last_parent_ = parent;
}

void entry_writer::write_link(write_step& step, const char* data) {
  const std::string_view link_target(data, step.size);
  if (const std::error_code ec = root_.create_link(link_target, step.relative)) {
    if (ec == std::errc::cross_device_link) refuse(step.name);
    core::throw_system_error(ec, fmt::format("Failed to create symlink from {} to {}", link_target,
                                             path_of(step.relative)));
  }
  step.created = true;
  step.group = root_.last_entry_group();
}

/// Opens the step's file as file_; true when it was created.
bool entry_writer::create_file(const write_step& step) {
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

void entry_writer::write_content(const core::unique_fd& file, const char* data, std::size_t size) {
  if (size == 0) return;
  // Written whole, so that a full disk is reported with its own errno
  // rather than whatever a short write left behind.
  if (const auto ec = core::fs::write_native_file(file.get(), data, size)) {
    throw std::ios_base::failure("failed writing: " + ec.message());
  }
}

void entry_writer::close_file(core::unique_fd& file, std::string_view relative) const {
  // Closing is where some file systems report that the data did not fit.
  if (const std::error_code ec = file.close()) {
    core::throw_system_error(ec, fmt::format("Failed to write file {}", path_of(relative)));
  }
}

void entry_writer::remember_special_bits(const core::unique_fd& file, unsigned bits, unsigned mode,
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
void entry_writer::reopen(pending_special_bits& pending, const std::string& failure) {
  if (const std::error_code ec = root_.open_path(pending.relative, pending.file)) {
    core::throw_system_error(ec, failure);
  }
  core::fs::unique_id id;
  if (const std::error_code ec = core::fs::identity(pending.file.get(), id)) {
    core::throw_system_error(ec, failure);
  }
  if (id != pending.id) throw std::runtime_error(failure + ": the file was replaced");
}

}  // namespace cli
