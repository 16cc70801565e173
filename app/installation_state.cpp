/*
 * Finds out what stands at an installation path: an installation, the traces of a broken-off run,
 * a run at work, or none of these. probe_installation walks to the path; an existing directory
 * goes to probe_existing, a missing one to probe_container. Both take a shared lock before looking
 * for a journal or a record. Only the installed state hands the open location and record to the
 * caller, and errors that do not mean absence are thrown.
 */
#include "app/installation_state.h"

#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include "app/install_journal.h"
#include "app/install_location.h"
#include "app/installation_record.h"
#include "core/entry_inspection.h"
#include "core/fs.h"
#include "core/ownership.h"
#include "core/system_error.h"

namespace cli {

namespace fs = core::fs;

namespace {

/// Whether `ec` says that nothing of the kind asked for is at a name:
/// nothing at all, or something else than a directory, or a link.
bool is_absent(std::error_code ec) {
  // Permission and I/O errors are not among these: they leave open whether something is there, so
  // callers throw them.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

[[noreturn]] void throw_read_failed(std::error_code ec, std::string_view path) {
  core::throw_system_error(ec, fmt::format("Failed to read {}", path));
}

// The result serves messages and `record_path`; opening goes by name from a directory handle.
std::string join(std::string_view directory, std::string_view name) {
  core::small_vector<char, 128> path;
  fs::path::append(path, directory, name);
  return std::string(core::as_string_view(path));
}

/// Takes `directory`'s lock shared: false when a run holds it.
bool lock_if_free(const fs::directory_handle& directory, std::string_view path) {
  // Shared locks do not exclude each other, so several probes can run at once. A conflicting lock
  // is an answer here, not a failure.
  const std::error_code ec = fs::lock_shared(directory.descriptor());
  if (ec == std::errc::operation_would_block) return false;
  if (ec) core::throw_system_error(ec, fmt::format("Failed to lock directory {}", path));
  return true;
}

/// Whether `directory` holds a journal (of any user's: a status may be
/// asked by someone else than the installer).
bool holds_journal(const fs::directory_handle& directory, std::string_view path) {
  fs::file_status status;
  const std::error_code ec = directory.status(journal_name(), status);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) throw_read_failed(ec, join(path, journal_name()));
  // Anything but a regular file under the journal's name counts as no journal.
  return status.type == fs::file_type::regular_file;
}

/// A new location: what its container, where an install makes it, says.
installation_state probe_container(const fs::directory_walk_t& walk, std::string_view path) {
  // `walk.rest` must not be empty: the container's name is derived from its first element.
  const std::string name = new_location_container_name(walk.rest.front());
  const std::string container = fmt::format("{} (the container {})", path, name);
  fs::directory_handle directory;
  if (const std::error_code ec = walk.directory.open_directory(name, directory)) {
    if (is_absent(ec)) return installation_state::not_installed;
    throw_read_failed(ec, container);
  }
  // Asked before the journal, since a run at work may have one too and would pass for unfinished.
  if (!lock_if_free(directory, container)) return installation_state::in_use;
  return holds_journal(directory, container) ? installation_state::unfinished
                                             : installation_state::not_installed;
}

/// An existing location without config.info: a killed run's journal in
/// its work directory, or nothing of this program's.
installation_state probe_unfinished(const fs::directory_handle& location, std::string_view path) {
  // Goes down two directories, and either one being absent means not installed. probe_existing has
  // already locked the location, so a journal found here is not taken for that of a run holding
  // the lock.
  const std::string work_path = join(path, work_directory_name());
  fs::directory_handle work;
  if (const std::error_code ec = location.open_directory(work_directory_name(), work)) {
    if (is_absent(ec)) return installation_state::not_installed;
    throw_read_failed(ec, work_path);
  }
  const std::string private_path = join(work_path, unpublished_directory_name());
  fs::directory_handle private_directory;
  if (const std::error_code ec =
          work.open_directory(unpublished_directory_name(), private_directory)) {
    if (is_absent(ec)) return installation_state::not_installed;
    throw_read_failed(ec, private_path);
  }
  return holds_journal(private_directory, private_path) ? installation_state::unfinished
                                                        : installation_state::not_installed;
}

[[noreturn]] void throw_untrusted_record(std::string_view path) {
  throw std::runtime_error(fmt::format(
      "Installation record {} is not a regular file with one link of the installation's owner",
      path));
}

/// An existing location with config.info: installed when its record is
/// there, open in `probe`; made by an earlier fennik otherwise.
installation_state probe_record(const fs::directory_handle& location, installation_probe_t& probe) {
  const std::string work_path = join(probe.path, work_directory_name());
  fs::directory_handle work;
  if (const std::error_code ec = location.open_directory(work_directory_name(), work)) {
    if (is_absent(ec)) return installation_state::no_record;
    throw_read_failed(ec, work_path);
  }
  // Set before the open, so a no_record result also carries the path when only the file is
  // missing.
  probe.record_path = join(work_path, record_file_name());
  core::unique_fd record;
  const std::error_code opened = work.open_file(
      record_file_name(), record, fs::creation_disposition::open_existing, fs::fa_read);
  if (opened == std::errc::no_such_file_or_directory) return installation_state::no_record;
  // A link, a directory, a FIFO: nothing this program writes.
  if (opened == std::errc::too_many_symbolic_link_levels || opened == std::errc::invalid_argument ||
      opened == std::errc::is_a_directory) {
    throw_untrusted_record(probe.record_path);
  }
  if (opened) throw_read_failed(opened, probe.record_path);
  fs::file_status owner;
  fs::file_status status;
  // Both statuses come from open descriptors, not names, so the owner and link count tested are
  // those of the very file handed out, even if its name changes hands meanwhile.
  if (const std::error_code ec = fs::status(location.descriptor(), owner)) {
    throw_read_failed(ec, probe.path);
  }
  if (const std::error_code ec = fs::status(record.get(), status)) {
    throw_read_failed(ec, probe.record_path);
  }
  // A second link could be one that somebody else made to a file of theirs.
  if (status.link_count != 1 || status.uid != owner.uid) throw_untrusted_record(probe.record_path);
  probe.record = std::move(record);
  return installation_state::installed;
}

installation_state probe_existing(const fs::directory_handle& reached,
                                  installation_probe_t& probe) {
  fs::directory_handle location;
  // Opening "." gives a second handle to the same directory, which this function can lock and move
  // into `probe`; `reached` is const and stays with the walk.
  if (const std::error_code ec = reached.open_directory(".", location)) {
    throw_read_failed(ec, probe.path);
  }
  if (!lock_if_free(location, probe.path)) return installation_state::in_use;
  fs::file_status config;
  const std::error_code ec = location.status(config_file_name(), config);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw_read_failed(ec, join(probe.path, config_file_name()));
  }
  // Stays not_installed when the config file's name is taken by something other than a regular
  // file, such as a directory.
  installation_state state = installation_state::not_installed;
  if (ec) {
    state = probe_unfinished(location, probe.path);
  } else if (config.type == fs::file_type::regular_file) {
    state = probe_record(location, probe);
  }
  // In the other states the locked handle closes on return.
  if (state == installation_state::installed) probe.location = std::move(location);
  return state;
}

}  // namespace

installation_probe_t probe_installation(std::string_view location) {
  installation_probe_t probe;
  probe.path = core::as_string_view(installation_path(location));
  const fs::directory_walk_t walk = fs::walk_directories(probe.path);
  if (!walk.error) {
    probe.state = probe_existing(walk.directory, probe);
  } else if (walk.error == std::errc::no_such_file_or_directory) {
    // is_absent accepts this error too, so this branch must come first; otherwise an unfinished
    // run in a container would be reported as not installed.
    probe.state = probe_container(walk, probe.path);
  } else if (walk.error == std::errc::operation_not_permitted) {
    throw std::runtime_error(fmt::format(
        "Installation path '{}' is reached through a symbolic link that another user can change.",
        probe.path));
  } else if (is_absent(walk.error)) {
    probe.state = installation_state::not_installed;
  } else {
    throw_read_failed(walk.error, probe.path);
  }
  return probe;
}

// Without a default label, compilers can warn about a new state that has no name here.
std::string_view state_name(installation_state state) {
  switch (state) {
    case installation_state::installed: return "installed";
    case installation_state::no_record: return "no_record";
    case installation_state::unfinished: return "unfinished";
    case installation_state::in_use: return "in_use";
    case installation_state::not_installed: break;
  }
  return "not_installed";
}

}  // namespace cli
