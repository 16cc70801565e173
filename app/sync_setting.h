// Whether a run writes what it made to storage before it reports success,
// from FENNIK_SYNC:
//   "1", unset or empty  every file and directory the run made or renamed
//                        is synced before " finished!" is printed
//   "0"                  nothing is synced (hosts that are thrown away,
//                        image builds); the files made are the same, but a
//                        crash or power cut soon after may leave empty or
//                        short files under their final names
// As with the other FENNIK_* settings, a variable that is set but empty
// counts as unset. The setting is read once, before the run makes anything.
#pragma once

namespace cli {

enum class sync_mode {
  sync,  ///< what the run made reaches storage before it reports success
  skip,  ///< left to the system's own writeback
};

/// FENNIK_SYNC of this run. Throws std::runtime_error "The value of
/// FENNIK_SYNC is neither 0 nor 1" for any other value, never showing it.
[[nodiscard]] sync_mode sync_mode_from_environment();

}  // namespace cli
