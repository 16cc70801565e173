#include "app/install_location.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/installation_record.h"
#include "app/sync_setting.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/system_error.h"

namespace cli {

namespace fs = core::fs;

namespace {

constexpr unsigned directory_permissions = 0770;
constexpr unsigned private_permissions = 0700;
// As config.info: what the installation holds is the business of those
// who run it.
constexpr unsigned record_permissions = 0640;
constexpr std::string_view private_directory_name = "unpublished";
constexpr std::string_view tree_name = "tree";
constexpr std::size_t max_name_length = 255;

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = "\t\n\v\f\r ";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

/// Whether anything is at `path`, a dangling symbolic link included.
bool entry_exists(const core::twine& path) {
  if (!fs::access(path, fs::access_mode::exist)) return true;
  fs::file_status link_status;
  return !fs::status(path, link_status, /*follow=*/false);
}

bool is_dot_component(std::string_view component) { return component == "." || component == ".."; }

/// The topmost missing directory of `path`, or empty when no directory
/// below the root needs creating.
///
/// A dot component at or after the first missing directory would make the
/// created tree and the installation diverge ("new/../.." names a directory
/// that already exists and holds other files): such a location yields an
/// empty result too.
core::small_vector<char, 128> topmost_missing_directory(std::string_view path) {
  core::small_vector<char, 128> prefix;
  auto it = fs::path::begin(path);
  const auto last = fs::path::end(path);
  for (; it != last; ++it) {
    fs::path::append(prefix, *it);
    if (!entry_exists(prefix)) break;
  }
  if (it == last || is_dot_component(*it)) return {};
  for (auto rest = it; rest != last; ++rest) {
    if (*rest == "..") return {};
  }
  return prefix;
}

/// The container of a new location whose topmost new directory is `name`.
std::string container_name(std::string_view name) {
  std::string result(1, '.');
  result.append(name).append(".velqor-new");
  if (result.size() <= max_name_length) return result;
  // Shortened the same way by every run, so that the next finds it.
  return fmt::format(".{}-{:016x}.velqor-new", name.substr(0, 200),
                     std::hash<std::string_view>()(name));
}

[[noreturn]] void throw_already_exists(std::string_view path) {
  throw std::runtime_error(fmt::format(
      "Installation path '{}' already exists. Please install to a new location.\n", path));
}

[[noreturn]] void throw_not_owned(std::string_view path) {
  throw std::runtime_error(
      fmt::format("Installation path '{}' belongs to another user or can be moved by another "
                  "user. Please install to a new location.",
                  path));
}

[[noreturn]] void throw_in_use(std::string_view path) {
  throw std::runtime_error(
      fmt::format("Installation path '{}' is in use by another installation.", path));
}

[[noreturn]] void throw_creation_failed(std::error_code ec, const core::twine& path) {
  core::throw_system_error(ec, "Failed to create directory " + path);
}

/// Whether the open directory `directory` is the effective user's and
/// others cannot write it.
std::error_code is_own_directory(const fs::directory_handle& directory, bool& result) {
  fs::file_status status;
  if (const std::error_code ec = fs::status(directory.descriptor(), status)) return ec;
  result = status.uid == fs::effective_user() && (status.permissions & 0002) == 0;
  return {};
}

/// Whether `status` is of a directory that only the effective user can
/// write and enter.
bool is_private(const fs::file_status& status) {
  return status.type == fs::file_type::directory_file && status.uid == fs::effective_user() &&
         (status.permissions & 0077) == 0;
}

/// Opens the directory `name` that this run has just made in `parent`. When
/// that fails for want of descriptors or memory, the directory is removed
/// again while it is empty, so that a failed run does not leave it behind.
std::error_code open_just_made(const fs::directory_handle& parent, const std::string& name,
                               fs::directory_handle& result) {
  const std::error_code ec = parent.open_directory(name, result);
  if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
      ec == std::errc::not_enough_memory) {
    (void)parent.remove(name, fs::entry_kind::directory);
  }
  return ec;
}

/// Whether the open directory is one that was just made by this run: the
/// effective user's, with no other links than its own "." and its
/// parent's entry, and empty. Anything else was put in its place.
std::error_code is_just_made(const fs::directory_handle& directory, fs::file_status& status,
                             bool& result) {
  bool empty = false;
  std::error_code ec = fs::status(directory.descriptor(), status);
  if (!ec) ec = directory.is_empty(empty);
  if (ec) return ec;
  result = status.uid == fs::effective_user() && (status.permissions & 0002) == 0 &&
           status.link_count == 2 && empty;
  return {};
}

/// Removes the file `name` from the work directory `work` when it is a
/// regular file of the effective user (nobody else can make one; whoever
/// could move one of someone else's there could also have removed it).
void remove_own_file(const fs::directory_handle& work, std::string_view name) noexcept {
  fs::file_status file;
  if (!work.status(name, file) && file.type == fs::file_type::regular_file &&
      file.uid == fs::effective_user()) {
    (void)work.remove(name, fs::entry_kind::file);
  }
}

/// The package and the record a run left in the work directory `work`.
void remove_own_work_files(const fs::directory_handle& work) noexcept {
  remove_own_file(work, package_file_name());
  remove_own_file(work, record_file_name());
}

/// In what was published: a directory is entered only when the run made
/// it, anything else removed only when it is the effective user's (nobody
/// who could move a file of someone else's in could not also remove it).
class made_by_run : public fs::removal_filter {
 public:
  explicit made_by_run(const journal_t& journal) : journal_(journal) {}
  [[nodiscard]] bool may_remove(const fs::unique_id& /*parent*/,
                                const fs::file_status& status) const override {
    if (status.type == fs::file_type::directory_file) return journal_.made_directory(status.id());
    return status.uid == fs::effective_user();
  }

 private:
  const journal_t& journal_;
};

/// Empties a private directory (or container) of this program's: the tree
/// first and the journal last, so that a run killed meanwhile leaves a
/// directory that the next one still knows as this program's (one with the
/// journal, or an empty one).
void empty_private(const fs::directory_handle& directory, fs::removal_reserve& reserve) noexcept {
  fs::directory_handle tree;
  if (!directory.open_directory(tree_name, tree)) {
    (void)tree.remove_contents(reserve);
    (void)directory.remove(tree_name, fs::entry_kind::directory);
  }
  (void)directory.remove_contents(reserve);
}

core::small_vector<char, 128> join(const core::twine& install_path, const core::twine& a,
                                   const core::twine& b = "") {
  core::small_vector<char, 128> result;
  install_path.to_vector(result);
  fs::path::append(result, a, b);
  return result;
}

}  // namespace

install_location::install_location(std::string_view location) : path_(installation_path(location)) {
  // Before anything is made: the rollback must work without a descriptor
  // or memory to spare.
  if (const std::error_code ec = reserve_.reserve()) throw_creation_failed(ec, path());

  try {
    if (entry_exists(path_)) {
      open_existing();
    } else {
      created_root_ = topmost_missing_directory(path());
      if (fs::path::relative_path(created_root()).empty()) {
        created_root_.clear();
        // Another run made the location since the first look.
        if (entry_exists(path_)) throw_already_exists(path());
        throw std::runtime_error("Failed to process installation directory");
      }
      create_new();
    }
  } catch (...) {
    // No rollback follows a failed construction.
    rollback();
    throw;
  }
}

install_location::walk_visitor install_location::note_containers() {
  // The path walked so far, for messages.
  auto walked = std::make_shared<std::string>(fs::path::is_absolute(path()) ? "/" : "");
  return [this, walked](const fs::directory_handle& directory, const std::string& next) {
    const std::string name = container_name(next);
    core::small_vector<char, 128> container;
    fs::path::append(container, *walked, name);
    walked->assign(core::as_string_view(join(*walked, next)));
    fs::file_status status;
    if (directory.status(name, status) || !is_private(status)) return;
    fs::directory_handle parent;
    if (directory.open_directory(".", parent)) return;
    stale_.push_back({std::move(parent), name, std::string(core::as_string_view(container))});
  };
}

void install_location::open_existing() {
  const fs::directory_walk_t walk = fs::walk_directories(path(), note_containers());
  const auto check_failed = [&](std::error_code ec) {
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  };
  if (const std::error_code ec = walk.error) {
    if (ec == std::errc::operation_not_permitted) throw_not_owned(path());
    // Not a directory, or gone since the first look.
    if (ec == std::errc::not_a_directory || ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::too_many_symbolic_link_levels) {
      throw_already_exists(path());
    }
    check_failed(ec);
  }
  fs::directory_handle directory;
  if (const std::error_code ec = walk.directory.open_directory(".", directory)) check_failed(ec);
  bool own = false;
  if (const std::error_code ec = is_own_directory(directory, own)) check_failed(ec);
  if (!own) throw_not_owned(path());
  if (const std::error_code ec = check_ancestors(directory)) check_failed(ec);
  // Locked before it is looked at: a run that finds it empty owns it.
  lock(directory);
  remove_stale_containers();
  bool empty = false;
  if (const std::error_code ec = directory.is_empty(empty)) check_failed(ec);
  if (!empty && !finish_killed_run(directory)) throw_already_exists(path());

  target_ = std::move(directory);
  make_work_directory(target_);
  private_name_ = private_directory_name;
  private_ =
      make_private(work_, private_name_, join(work_directory_path(path()), private_directory_name));
  private_parent_ = &work_;
  start_build();
  build_ = &tree_;
}

std::error_code install_location::check_ancestors(const fs::directory_handle& directory) const {
  bool replaceable = false;
  if (const std::error_code ec = directory.find_replaceable_ancestor(replaceable)) return ec;
  if (replaceable) throw_not_owned(path());
  return {};
}

void install_location::create_new() {
  fs::directory_walk_t walk = fs::walk_directories(path(), note_containers());
  const std::error_code walked = walk.error;
  if (!walked) throw_already_exists(path());
  if (walked == std::errc::operation_not_permitted) throw_not_owned(path());
  if (walked != std::errc::no_such_file_or_directory) throw_creation_failed(walked, path());
  // Whoever can replace the entries of the directory the new ones go into,
  // or of one above it, could swap them for their own, now or later.
  if (const std::error_code ec = check_ancestors(walk.directory)) {
    throw_creation_failed(ec, path());
  }
  chain_root_ = walk.rest.front();
  const std::string container = container_name(chain_root_);
  remove_stale_containers();

  if (const std::error_code ec = walk.directory.open_directory(".", target_)) {
    throw_creation_failed(ec, path());
  }
  private_name_ = container;
  private_ = make_private(target_, container, path());
  private_parent_ = &target_;
  start_build();

  // The chain of new directories, inside the container's tree.
  fs::directory_handle current(core::duplicate_descriptor(tree_.descriptor()));
  for (const std::string& name : walk.rest) {
    fs::directory_handle next;
    std::error_code ec = current.create_directory(name, directory_permissions);
    if (!ec) ec = current.open_directory(name, next);
    fs::file_status status;
    if (!ec) ec = fs::status(next.descriptor(), status);
    if (ec) throw_creation_failed(ec, path());
    journal_.directories.push_back(status.id());
    current = std::move(next);
  }
  // Locked as soon as it exists: the lock moves with it.
  lock(current);
  new_location_ = std::move(current);
  make_work_directory(new_location_);
  build_ = &new_location_;
}

fs::directory_handle install_location::make_private(const fs::directory_handle& parent,
                                                    const std::string& name,
                                                    const core::twine& path) const {
  std::error_code ec = parent.create_directory(name, private_permissions);
  if (ec == std::errc::file_exists) {
    // Another run's, which holds it, or someone else's.
    fs::directory_handle existing;
    fs::file_status status;
    if (!parent.open_directory(name, existing) && !fs::status(existing.descriptor(), status) &&
        status.uid == fs::effective_user()) {
      throw_in_use(this->path());
    }
    throw_not_owned(this->path());
  }
  fs::directory_handle directory;
  if (!ec) ec = open_just_made(parent, name, directory);
  fs::file_status status;
  bool made = false;
  if (!ec) ec = is_just_made(directory, status, made);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::too_many_symbolic_link_levels || (!ec && !made) ||
      (!ec && !is_private(status))) {
    throw_not_owned(this->path());
  }
  if (ec) throw_creation_failed(ec, path);
  lock(directory);
  return directory;
}

void install_location::start_build() {
  fs::file_status status;
  if (const std::error_code ec = fs::status(private_.descriptor(), status)) {
    throw_creation_failed(ec, path());
  }
  private_id_ = status.id();
  // The journal marks the directory as this program's from its start.
  if (const std::error_code ec = journal_writer_.create(private_))
    throw_creation_failed(ec, path());
  // The work directory made in an existing location is the killed run's
  // to the next one only when the journal names it.
  if (journal_.work.inode != 0) {
    journal_t work_line;
    work_line.work = journal_.work;
    if (const std::error_code ec = journal_writer_.append(work_line, /*sync=*/false)) {
      throw_creation_failed(ec, path());
    }
  }
  if (const std::error_code ec = private_.create_directory(tree_name, private_permissions)) {
    throw_creation_failed(ec, path());
  }
  // Moving the tree onto the journal tells whether the file system can
  // move without replacing: it must refuse (EEXIST).
  const std::error_code probe = private_.move_new(tree_name, private_, journal_name());
  if (probe == std::errc::invalid_argument || probe == std::errc::operation_not_supported) {
    throw std::runtime_error(
        fmt::format("Installation path '{}' is on a file system that cannot move an entry "
                    "without replacing another (RENAME_NOREPLACE).",
                    path()));
  }
  if (probe != std::errc::file_exists) {
    throw_creation_failed(probe ? probe : core::errno_code(EEXIST), path());
  }
  if (const std::error_code ec = private_.open_directory(tree_name, tree_)) {
    throw_creation_failed(ec, path());
  }
}

void install_location::make_work_directory(const fs::directory_handle& parent) {
  const auto failed = [&](std::error_code ec) {
    core::throw_system_error(
        ec, "Failed to create directory " + core::twine(work_directory_path(path())));
  };
  if (const std::error_code ec = parent.create_directory(work_directory_name(), 0770)) failed(ec);
  if (const std::error_code ec =
          open_just_made(parent, std::string(work_directory_name()), work_)) {
    failed(ec);
  }
  fs::file_status status;
  bool made = false;
  if (const std::error_code ec = is_just_made(work_, status, made)) failed(ec);
  if (!made) failed(core::errno_code(EEXIST));
  journal_.work = status.id();
  // A new location's is published with it.
  if (new_location_.is_open()) journal_.directories.push_back(status.id());
}

void install_location::lock(const fs::directory_handle& directory) const {
  if (const std::error_code ec = fs::lock_exclusively(directory.descriptor())) {
    if (ec == std::errc::operation_would_block) throw_in_use(path());
    core::throw_system_error(ec, fmt::format("Failed to lock directory {}", path()));
  }
}

void install_location::remove_stale_containers() noexcept {
  try {
    for (stale_container_t& stale : stale_) {
      fs::directory_handle container;
      fs::file_status status;
      if (stale.parent.open_directory(stale.name, container) ||
          fs::status(container.descriptor(), status) || !is_private(status)) {
        continue;
      }
      // Held by a run that is still going.
      if (fs::lock_exclusively(container.descriptor())) continue;
      journal_t journal;
      bool empty = false;
      if (read_journal(container, journal) && (container.is_empty(empty) || !empty)) continue;
      // Only the effective user could put anything in there.
      empty_private(container, reserve_);
      fs::unique_id id;
      if (stale.parent.identity(stale.name, id) || id != status.id()) continue;
      if (!stale.parent.remove(stale.name, fs::entry_kind::directory)) {
        removed_.push_back(stale.path);
      }
    }
  } catch (...) {
    // Only allocation can fail here; what stays is left alone.
  }
  stale_.clear();
}

bool install_location::finish_killed_run(const fs::directory_handle& directory) {
  fs::directory_handle work;
  fs::file_status work_status;
  if (directory.open_directory(work_directory_name(), work) ||
      fs::status(work.descriptor(), work_status) || work_status.uid != fs::effective_user()) {
    return false;
  }
  // What the location holds besides the work directory; then what the
  // journal says of it.
  std::vector<std::pair<std::string, fs::unique_id>> others;
  char buffer[4096];
  fs::directory_reader reader(directory.descriptor(), buffer, sizeof buffer);
  while (const dirent64* entry = reader.next()) {
    const std::string_view name = fs::entry_name(*entry);
    if (name == work_directory_name()) continue;
    fs::unique_id id;
    if (directory.identity(name, id)) return false;
    others.emplace_back(name, id);
  }
  if (reader.error()) return false;

  fs::directory_handle private_directory;
  fs::file_status private_status;
  journal_t journal;
  bool empty = false;
  const bool has_private = !work.open_directory(private_directory_name, private_directory) &&
                           !fs::status(private_directory.descriptor(), private_status);
  if (has_private) {
    if (!is_private(private_status)) return false;
    const std::error_code read = read_journal(private_directory, journal);
    // Killed before its journal was made, or after it was removed.
    if (read == std::errc::no_such_file_or_directory && !private_directory.is_empty(empty) &&
        empty) {
      journal.work = work_status.id();
    } else if (read || journal.work != work_status.id()) {
      return false;
    }
  } else if (work.is_empty(empty) || !empty) {
    // A work directory alone, left empty by a rollback that was killed.
    return false;
  }
  // Everything in the location must be the killed run's, as the journal
  // names it; a run that published config.info had finished, and only its
  // private directory is left to remove.
  bool finished = false;
  for (const auto& other : others) {
    const auto published =
        std::find_if(journal.published.begin(), journal.published.end(),
                     [&](const journal_entry_t& e) { return e.name == other.first; });
    if (published == journal.published.end() || published->id != other.second) return false;
    finished = finished || other.first == config_file_name();
  }

  if (!finished) {
    for (const journal_entry_t& entry : journal.published) {
      remove_published(directory, entry, journal);
    }
    remove_own_work_files(work);
  }
  if (has_private) {
    empty_private(private_directory, reserve_);
    fs::unique_id id;
    if (!work.identity(private_directory_name, id) && id == private_status.id()) {
      (void)work.remove(private_directory_name, fs::entry_kind::directory);
    }
  }
  if (finished) {
    removed_.emplace_back(
        core::as_string_view(join(work_directory_path(path()), private_directory_name)));
    return false;
  }
  fs::unique_id id;
  if (!directory.identity(work_directory_name(), id) && id == work_status.id()) {
    (void)directory.remove(work_directory_name(), fs::entry_kind::directory);
  }
  removed_.emplace_back(path());
  return !directory.is_empty(empty) && empty;
}

std::vector<journal_entry_t> install_location::entries_to_publish() const {
  std::vector<journal_entry_t> entries;
  const auto add = [&](std::string name) {
    fs::file_status status;
    if (const std::error_code ec = tree_.status(name, status)) {
      core::throw_system_error(ec, "Failed to publish " + published_path(name));
    }
    entries.push_back({std::move(name), status.id(), status.type});
  };
  if (new_location_.is_open()) {
    add(chain_root_);
    return entries;
  }
  char buffer[4096];
  fs::directory_reader reader(tree_.descriptor(), buffer, sizeof buffer);
  bool has_config = false;
  while (const dirent64* entry = reader.next()) {
    const std::string_view name = fs::entry_name(*entry);
    if (name == config_file_name()) {
      has_config = true;
      continue;
    }
    add(std::string(name));
  }
  if (reader.error())
    core::throw_system_error(reader.error(), core::twine("Failed to publish ") + path());
  if (has_config) add(std::string(config_file_name()));
  return entries;
}

core::unique_fd install_location::create_record_file(std::string_view name) {
  core::unique_fd file;
  if (const std::error_code ec = private_.open_file(
          name, file, fs::creation_disposition::create_new, fs::fa_write, record_permissions)) {
    core::throw_system_error(ec, core::twine("Failed to create file ") + record_path());
  }
  return file;
}

core::unique_fd install_location::open_record_file(std::string_view name) const {
  core::unique_fd file;
  if (const std::error_code ec =
          private_.open_file(name, file, fs::creation_disposition::open_existing, fs::fa_read)) {
    core::throw_system_error(ec, core::twine("Failed to read file ") + record_path());
  }
  return file;
}

void install_location::finish_record(std::string_view name) {
  if (name != record_file_name()) {
    if (const std::error_code ec = private_.move_new(name, private_, record_file_name())) {
      core::throw_system_error(ec, core::twine("Failed to write file ") + record_path());
    }
  }
  record_made_ = true;
}

void install_location::remove_record_file(std::string_view name) {
  if (const std::error_code ec = private_.remove(name, fs::entry_kind::file)) {
    core::throw_system_error(ec, core::twine("Failed to write file ") + record_path());
  }
}

std::string install_location::record_path() const {
  return std::string(core::as_string_view(join(work_directory_path(path()), record_file_name())));
}

std::string install_location::target_path() const {
  if (!new_location_.is_open()) return std::string(path());
  const std::string_view parent = fs::path::parent_path(created_root());
  return std::string(parent.empty() ? std::string_view("/") : parent);
}

std::string install_location::published_path(std::string_view name) const {
  if (new_location_.is_open()) return std::string(created_root());
  return std::string(core::as_string_view(join(path(), name)));
}

void install_location::publish(const std::vector<std::uint64_t>& made, sync_mode syncs) {
  journal_t lines;
  fs::file_status location;
  if (const std::error_code ec = fs::status(build_->descriptor(), location)) {
    core::throw_system_error(ec, core::twine("Failed to publish ") + path());
  }
  for (const std::uint64_t inode : made) lines.directories.push_back({location.device, inode});
  if (record_made_) {
    // The record moves into the work directory, which a new location's
    // chain carries along: made already, it is the run's own.
    fs::file_status record;
    if (const std::error_code ec = private_.status(record_file_name(), record)) {
      core::throw_system_error(ec, core::twine("Failed to publish ") + record_path());
    }
    record_id_ = record.id();
  }
  lines.directories.insert(lines.directories.end(), journal_.directories.begin(),
                           journal_.directories.end());
  lines.published = entries_to_publish();
  const bool synced = syncs == sync_mode::sync;
  if (const std::error_code ec = journal_writer_.append(lines, /*sync=*/false)) {
    core::throw_system_error(ec, core::twine("Failed to publish ") + path());
  }
  // Everything the run wrote reaches storage before any of it is published,
  // at once: the location's descriptor was opened before the first write,
  // so a failure to write back any of it is reported here.
  if (synced) {
    if (const std::error_code ec = fs::sync_file_system(target_.descriptor())) {
      core::throw_system_error(ec, core::twine("Failed to sync installation ") + path());
    }
  }
  lines.work = journal_.work;
  lines.sort_directories();
  journal_ = std::move(lines);

  // Before config.info, which says the installation is whole.
  if (record_made_) {
    if (const std::error_code ec =
            private_.move_new(record_file_name(), work_, record_file_name())) {
      core::throw_system_error(ec, core::twine("Failed to publish ") + record_path());
    }
    record_published_ = true;
  }

  for (const journal_entry_t& entry : journal_.published) {
    if (const std::error_code ec = tree_.move_new(entry.name, target_, entry.name)) {
      // Another run made the new location meanwhile.
      if (ec == std::errc::file_exists && new_location_.is_open()) throw_already_exists(path());
      core::throw_system_error(ec, "Failed to publish " + published_path(entry.name));
    }
    ++published_count_;
  }
  // The names moved in: the directory that holds them.
  if (synced) {
    if (const std::error_code ec = target_.sync()) {
      core::throw_system_error(ec, "Failed to sync directory " + core::twine(target_path()));
    }
  }

  // Done: the private directory holds only the journal and the empty tree.
  empty_private(private_, reserve_);
  fs::unique_id id;
  if (!private_parent_->identity(private_name_, id) && id == private_id_) {
    (void)private_parent_->remove(private_name_, fs::entry_kind::directory);
  }
}

void install_location::remove_published(const fs::directory_handle& directory,
                                        const journal_entry_t& entry,
                                        const journal_t& journal) noexcept {
  fs::file_status status;
  if (directory.status(entry.name, status) || status.id() != entry.id) return;
  if (status.type != fs::file_type::directory_file) {
    (void)directory.remove(entry.name, fs::entry_kind::file);
    return;
  }
  fs::directory_handle opened;
  fs::unique_id id;
  if (directory.open_directory(entry.name, opened) || fs::identity(opened.descriptor(), id) ||
      id != entry.id) {
    return;
  }
  (void)opened.remove_contents(reserve_, made_by_run(journal));
  // Stays when anything the run did not make is below it.
  (void)directory.remove(entry.name, fs::entry_kind::directory);
}

void install_location::remove_private() noexcept {
  // An existing location's package goes first: the work directory stays
  // this program's to the next run while the private directory is there.
  const bool own_work = !new_location_.is_open() && work_.is_open() && journal_.work.inode != 0;
  if (own_work) {
    remove_own_file(work_, package_file_name());
    fs::unique_id id;
    if (record_published_ && !work_.identity(record_file_name(), id) && id == record_id_) {
      (void)work_.remove(record_file_name(), fs::entry_kind::file);
    }
  }
  if (private_.is_open()) {
    // Nobody but the effective user could put anything in there.
    empty_private(private_, reserve_);
    fs::unique_id id;
    if (!private_parent_->identity(private_name_, id) && id == private_id_) {
      (void)private_parent_->remove(private_name_, fs::entry_kind::directory);
    }
  }
  if (own_work) {
    fs::unique_id id;
    if (!target_.identity(work_directory_name(), id) && id == journal_.work) {
      (void)target_.remove(work_directory_name(), fs::entry_kind::directory);
    }
  }
}

void install_location::rollback() noexcept {
  if (rolled_back_) return;
  rolled_back_ = true;
  try {
    // Best effort: what cannot be removed stays, and the failure that
    // started the rollback is the one reported.
    for (std::size_t i = 0; i < published_count_; ++i) {
      remove_published(target_, journal_.published[i], journal_);
    }
    remove_private();
  } catch (...) {
    // Undoing is best effort: the failure being reported matters more.
  }
}

bool is_empty_directory(const core::twine& path) {
  bool is_directory = false;
  if (fs::is_directory(path, is_directory) || !is_directory) return false;
  std::error_code ec;
  const fs::directory_iterator first(path, ec);
  if (ec) {
    core::throw_system_error(ec,
                             fmt::format("Failed to check if directory {} is empty", path.str()));
  }
  return first == fs::directory_iterator();
}

void remove_directory_contents(const core::twine& path) noexcept {
  try {
    fs::directory_handle directory;
    if (fs::directory_handle::current().open_directory(path, directory,
                                                       fs::open_option::follow_link)) {
      return;
    }
    // Never reports errors: what cannot be removed stays.
    (void)directory.remove_contents();
  } catch (...) {
    // Only allocation can fail here, and emptying is best effort.
  }
}

core::small_vector<char, 128> installation_path(std::string_view location) {
  const std::string_view trimmed = trim_ascii_space(location);
  if (trimmed.empty()) {
    throw std::runtime_error("Installation path should not be empty string.\n");
  }
  core::small_vector<char, 128> path;
  if (!fs::path::is_relative(trimmed)) {
    path.assign(trimmed);
    return path;
  }
  if (auto ec = fs::current_path(path)) {
    core::throw_system_error(ec, "Failed to get current directory");
  }
  fs::path::append(path, trimmed);
  return path;
}

std::string new_location_container_name(std::string_view name) { return container_name(name); }

std::string_view unpublished_directory_name() { return private_directory_name; }

std::string_view config_file_name() { return "config.info"; }
std::string_view work_directory_name() { return ".velqor-work"; }
std::string_view package_file_name() { return "package"; }

core::small_vector<char, 128> config_file_path(const core::twine& install_path) {
  return join(install_path, config_file_name());
}

core::small_vector<char, 128> work_directory_path(const core::twine& install_path) {
  return join(install_path, work_directory_name());
}

core::small_vector<char, 128> package_file_path(const core::twine& install_path) {
  return join(install_path, work_directory_name(), package_file_name());
}

}  // namespace cli
