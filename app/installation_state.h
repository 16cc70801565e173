// What stands at a location, found by looking only: an installation with
// its record, one made without a record, a killed run's leftovers, a run
// in progress, or nothing of this program's.
//
// A run in progress is told by its lock, tested without waiting: the
// location's own, or for a location that does not exist yet the lock of
// the container an install makes for it. A location that is installed is
// left locked shared while the caller reads it, so that no install starts
// there meanwhile. Nothing is created, removed or waited for.
//
// probe_installation() throws std::system_error ("Failed to read {path}:
// …") when the location or what it holds cannot be looked at (a location
// the caller may not read is a failure, never "not an installation"), and
// std::runtime_error for an empty location, a location reached through a
// link that another user can change, or a record that is not a regular
// file with one link of the location's owner.
#pragma once

#include <string>
#include <string_view>

#include "core/directory_handle.h"
#include "core/unique_fd.h"

namespace cli {

enum class installation_state {
  installed,      ///< config.info and a record
  no_record,      ///< config.info without a record: made by an earlier fennik
  unfinished,     ///< a killed run's journal, its lock free
  in_use,         ///< a run holds the location's or its container's lock
  not_installed,  ///< none of the above
};

struct installation_probe_t {
  std::string path;  ///< absolute, as an install spells it
  installation_state state = installation_state::not_installed;
  /// installed only: the location, open and locked shared, and its record,
  /// open for reading, with its path for messages.
  core::fs::directory_handle location;
  core::unique_fd record;
  std::string record_path;
};

/// Looks at `location` (trimmed and made absolute as an install does).
[[nodiscard]] installation_probe_t probe_installation(std::string_view location);

/// "installed", "no_record", "unfinished", "in_use", "not_installed".
[[nodiscard]] std::string_view state_name(installation_state state);

}  // namespace cli
