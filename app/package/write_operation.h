// What the decoding thread hands the writer thread: an operation, a buffer
// of copy_chunk bytes with the steps of the entries whose bytes it holds,
// in archive order.
//
// The main thread fills an operation and hands it over; the writer thread
// performs it (entry_writer::perform) and sets what it found for the main
// thread (handed_back, file, the record's fields); the main thread then
// completes it (entry_writer::complete) before it is filled again. The
// writer's first failure stays in the operation, at the step it failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/installation_record.h"
#include "app/package/update_archive.h"
#include "core/unique_fd.h"

namespace cli {

/// Bytes of data one operation carries.
inline constexpr std::size_t copy_chunk = 65536;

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
}  // namespace cli
