// Compares an installation with its record: every recorded entry is read
// back below the location's descriptor (never through a link, a file only
// when it is regular, opened without waiting, at most its recorded size
// plus one byte read), and every entry below the location that the record
// does not hold is found (the work directory and config.info aside).
//
// Memory does not grow with the tree but for 16 bytes per recorded entry:
// the record is streamed, and the recorded paths are kept as a sorted table
// of their 128-bit hashes (XXH3-128, one bit of it telling a directory),
// against which the walk of the tree looks up each name. A recorded
// directory is entered once, an unrecorded one is reported and not
// entered. Descriptors: one per directory level of the deepest path.
//
// Findings go to the caller's reporter as they are found: first those of
// the recorded entries, in the record's order, then the unrecorded ones in
// the order the directories list them. Throws what the record reader
// throws (it refuses a path that would leave the location), and
// interrupted_error once an interrupting signal arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/installation_record.h"
#include "core/directory_handle.h"

namespace cli {

enum class finding_kind {
  missing,
  type,
  mode,
  owner,
  group,
  size,
  content,
  target,
  unrecorded,
  unreadable,
};

/// One difference, or an entry that could not be read. Which of the
/// recorded and found values mean anything depends on the kind: type
/// (texts), mode, owner, group, size (numbers), content (digests, texts),
/// target (texts); unreadable has the system's description in `found_text`.
struct finding_t {
  finding_kind kind = finding_kind::missing;
  std::string_view path;
  std::uint64_t recorded_number = 0;
  std::uint64_t found_number = 0;
  std::string recorded_text;
  std::string found_text;
};

struct verify_summary_t {
  std::uint64_t entries = 0;      ///< recorded entries
  std::uint64_t differences = 0;  ///< findings but unreadable ones
  std::uint64_t unreadable = 0;
};

using finding_reporter = std::function<void(const finding_t&)>;

/// Checks the installation open at `location` against the record that
/// `record` streams (its header read), reporting each finding to `report`.
[[nodiscard]] verify_summary_t verify_installation(const core::fs::directory_handle& location,
                                                   record_reader& record,
                                                   const finding_reporter& report);

/// "missing", "type", … "unreadable": the kind's name in JSON.
[[nodiscard]] std::string_view finding_name(finding_kind kind);

}  // namespace cli
