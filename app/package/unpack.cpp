#include "app/package/unpack.h"

#include <algorithm>
#include <exception>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "app/installation_record.h"
#include "app/interruption.h"
#include "app/package/entry_writer.h"
#include "app/package/write_operation.h"
#include "core/confined_directory.h"
#include "core/directory_handle.h"
#include "core/early_sync.h"
#include "core/error_code.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/iostreams/file.h"
#include "core/small_vector.h"
#include "core/system_error.h"
#include "core/worker_pipeline.h"

namespace cli {
namespace {

// Longer link targets cannot be created (PATH_MAX), so they are not read.
constexpr std::uint64_t max_link_target = 4096;
// Operations decoded ahead of the writer thread, each with a chunk.
constexpr std::size_t operations_in_flight = 16;
// Entries that one operation carries at most (empty files need no data).
constexpr std::size_t steps_per_operation = 64;
// At most this share of the descriptors may be files that the writer made
// and the main thread has yet to fill and close.
constexpr std::uint64_t handed_back_share = 4;
// Bytes written between two syncs of the destination's file system while
// the unpacking goes on: few enough that the last sync finds little.
constexpr std::uint64_t early_sync_step = 64 << 20;

[[noreturn]] void throw_bad_read() {
  throw std::ios_base::failure("bad read", std::make_error_code(std::io_errc::stream));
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

/// Syncs the destination's file system while the entries are written,
/// when the caller syncs it before it publishes them: its last sync then
/// finds the files already stored (small files included, which get no
/// early writeback of their own). A failure fails the unpacking.
class destination_syncs {
 public:
  destination_syncs(const core::fs::directory_handle& directory, std::string_view destination,
                    writeback early)
      : destination_(destination) {
    if (early != writeback::started_early) return;
    sync_.emplace(directory.descriptor(), early_sync_step, &throw_if_interrupted);
    if (const std::error_code ec = sync_->start()) {
      core::throw_system_error(ec, "Failed to start a worker thread");
    }
  }

  /// On the main thread: `bytes` more are written.
  void written(std::uint64_t bytes) {
    if (sync_) check(sync_->written(bytes));
  }

  /// Once every entry is written: waits for the sync under way.
  void finish() {
    if (sync_) check(sync_->finish());
  }

 private:
  void check(const std::error_code& ec) const {
    if (ec) core::throw_system_error(ec, "Failed to sync installation " + destination_);
  }

  std::string destination_;
  // Its destructor waits for the sync under way and joins the worker.
  std::optional<core::fs::early_sync> sync_;
};

using write_pipeline = core::worker_pipeline<write_operation>;

/// Fills operations with the entries' steps on the main thread and
/// hands each over when its buffer or its steps are used up; completes each
/// one that comes back before it is filled again.
class operation_filler {
 public:
  operation_filler(write_pipeline& pipeline, entry_writer& writer, destination_syncs& syncs,
                   std::size_t pool_size)
      : pipeline_(pipeline),
        writer_(writer),
        syncs_(syncs),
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
      syncs_.written(fresh.size);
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
  destination_syncs& syncs_;
  std::size_t pool_size_;
  /// Files begun in operations not yet completed, and their limit.
  std::size_t files_open_ = 0;
  std::size_t files_limit_;
  bool completion_failed_ = false;
};

/// Decodes the entries on the calling thread while `writer` writes them on
/// a writer thread, in archive order.
void decode_entries(update_archive_reader& reader, entry_writer& writer, destination_syncs& syncs) {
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
  operation_filler filler(pipeline, writer, syncs, operations_in_flight);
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
  syncs.finish();
}

void write_record_header(const update_archive_reader& reader, unpack_record_t& record) {
  record.header.package_size = reader.package_size();
  record.header.payload_sha512 =
      core::to_lower_hex(reader.payload_digest().data(), reader.payload_digest().size());
  const std::vector<unsigned char>& sha256 = reader.package_sha256();
  if (!sha256.empty()) {
    record.header.package_sha256 = core::to_lower_hex(sha256.data(), sha256.size());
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
  const core::fs::directory_handle& directory = destination_directory();
  entry_writer writer(directory, destination.str(), kept_descriptors, access, early,
                      record != nullptr ? &record->writer : nullptr);
  destination_syncs syncs(directory, destination.str(), early);
  decode_entries(reader, writer, syncs);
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
