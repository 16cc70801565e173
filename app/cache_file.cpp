#include "app/cache_file.h"

#include <stdexcept>

#include <fmt/core.h>

#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/ownership.h"
#include "core/small_vector.h"
#include "core/system_error.h"

namespace cli {

namespace {

constexpr unsigned file_permissions = 0644;

/// A lost race (the partial renamed or removed between our open and our
/// lock) is tried again this many times.
constexpr int open_attempts = 3;

/// Throws for anything at FILE that a rename must not replace.
void check_existing(const core::fs::file_status& existing, const std::string& location) {
  if (existing.type == core::fs::file_type::directory_file) {
    throw std::runtime_error(fmt::format("The cache location {} is a directory", location));
  }
  if (existing.type != core::fs::file_type::regular_file &&
      existing.type != core::fs::file_type::symlink_file) {
    throw std::runtime_error(fmt::format(
        "The cache location {} is neither a regular file nor a symbolic link", location));
  }
}

bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

std::string cache_file::partial_name(std::string_view file_name) {
  return fmt::format(".{}.fennik-partial", file_name);
}

std::string cache_file::sidecar_name(std::string_view file_name) {
  return partial_name(file_name) + ".sha256";
}

cache_file::cache_file(std::string location, sync_mode syncs)
    : location_(std::move(location)), syncs_(syncs) {
  if (location_.empty()) throw std::runtime_error("The cache location is empty");
  name_ = core::fs::path::filename(location_);
  if (name_ == "." || name_ == ".." || name_ == "/") {
    throw std::runtime_error(fmt::format("The cache location {} is a directory", location_));
  }
  directory_path_ = core::fs::path::parent_path(location_);

  // The directory is held from here on: what open() makes and writes goes
  // below this very directory, whatever is renamed meanwhile.
  core::fs::directory_walk_t walk =
      core::fs::walk_directories(directory_path_.empty() ? "." : directory_path_);
  const std::error_code walked = walk.error;
  if (walked == std::errc::operation_not_permitted) throw_changeable();
  if (walked && walked != std::errc::no_such_file_or_directory) {
    core::throw_system_error(walked, "Failed to create directory " + core::twine(directory_path_));
  }
  core::fs::file_status directory;
  if (const std::error_code ec = core::fs::status(walk.directory.descriptor(), directory)) {
    core::throw_system_error(ec, directory_path_.empty() ? "." : directory_path_);
  }
  if (core::fs::others_can_replace_entries(directory)) throw_changeable();
  directory_ = std::move(walk.directory);
  missing_ = std::move(walk.rest);
  if (missing_.empty()) check_location_at_directory();
}

cache_file::~cache_file() {
  if (partial_fd_) {
    // An empty partial has nothing for a later run.
    core::fs::file_status partial;
    if (!core::fs::status(partial_fd_.get(), partial) && partial.size == 0) {
      remove_own_sidecar();
      // An empty partial left behind costs nothing; the next run takes it.
      (void)directory_.remove(partial_name(name_), core::fs::entry_kind::file);
    }
  }
}

std::string cache_file::partial_path() const {
  if (directory_path_.empty()) return partial_name(name_);
  core::small_vector<char, 256> path;
  core::fs::path::append(path, directory_path_, partial_name(name_));
  return std::string(path.data(), path.size());
}

void cache_file::throw_changeable() const {
  throw std::runtime_error(
      fmt::format("The cache location {} can be changed by another user", location_));
}

bool cache_file::is_own_sidecar(bool& exists) const {
  core::fs::file_status sidecar;
  const std::error_code ec = directory_.status(sidecar_name(name_), sidecar);
  exists = ec != std::errc::no_such_file_or_directory;
  return !ec && sidecar.type == core::fs::file_type::regular_file &&
         sidecar.uid == core::fs::effective_user() && sidecar.link_count == 1;
}

void cache_file::remove_own_sidecar() const noexcept {
  try {
    bool exists = false;
    if (is_own_sidecar(exists)) {
      // A sidecar left behind tells of no partial, so it does no harm.
      (void)directory_.remove(sidecar_name(name_), core::fs::entry_kind::file);
    }
  } catch (...) {
    // Only allocation can fail here, and the sidecar is of no harm.
  }
}

void cache_file::throw_foreign(const std::string& path) const {
  throw std::runtime_error(fmt::format(
      "{} was not left by a download of this user; remove it or choose another cache location",
      path));
}

std::string cache_file::ancestor_path(std::size_t levels) const {
  std::string_view path = directory_path_;
  for (; levels > 0; --levels) path = core::fs::path::parent_path(path);
  return path.empty() ? "." : std::string(path);
}

void cache_file::make_missing_directories() {
  for (std::size_t index = 0; index < missing_.size(); ++index) {
    const std::string& name = missing_[index];
    core::fs::directory_handle next;
    bool made = false;
    const std::error_code ec = name == ".." ? directory_.open_path(name, next)
                                            : directory_.make_directory(name, 0770, next, made);
    // Made meanwhile by another user, or swapped for something else.
    if (ec == std::errc::file_exists) throw_changeable();
    if (ec) {
      core::throw_system_error(ec, "Failed to create directory " + core::twine(directory_path_));
    }
    // Its new entry is one more name that FILE's survival depends on.
    if (made) made_in_.push_back({std::move(directory_), ancestor_path(missing_.size() - index)});
    directory_ = std::move(next);
  }
  missing_.clear();
}

void cache_file::check_location_at_directory() const {
  core::fs::file_status existing;
  const std::error_code ec = directory_.status(name_, existing);
  if (!ec) {
    check_existing(existing, location_);
  } else if (!is_missing(ec)) {
    core::throw_system_error(ec, location_);
  }
}

cloud::download_target_t cache_file::open(const cloud::update_info_t& release) {
  make_missing_directories();
  check_location_at_directory();

  bool created = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == open_attempts) {
      throw std::runtime_error(fmt::format("Another fennik cache run is writing {}", location_));
    }
    created = open_partial();
    if (partial_fd_) break;
  }

  const bool resume =
      !created && !release.artifact_hash.empty() && read_sidecar() == release.artifact_hash;
  if (!resume) {
    // A partial of another release, or of an unknown one, is no start of
    // this package.
    if (const std::error_code ec = core::fs::empty_file(partial_fd_.get())) {
      core::throw_system_error(ec, partial_path());
    }
    write_sidecar(release.artifact_hash);
  }
  return {partial_fd_.get(), location_, resume, syncs_ == sync_mode::sync, nullptr};
}

/// Opens and locks the partial, creating it when missing; true when it was
/// created. Leaves partial_fd_ at -1 when a race was lost and the caller
/// should try again.
bool cache_file::open_partial() {
  const std::string partial = partial_name(name_);
  bool created = true;
  std::error_code ec =
      directory_.open_file(partial, partial_fd_, core::fs::creation_disposition::create_new,
                           core::fs::fa_read | core::fs::fa_write, file_permissions);
  if (ec == std::errc::file_exists) {
    created = false;
    ec = directory_.open_file(partial, partial_fd_, core::fs::creation_disposition::open_existing,
                              core::fs::fa_read | core::fs::fa_write);
    if (ec == std::errc::no_such_file_or_directory) return false;
    // A link, a directory, a FIFO: nothing a download leaves.
    if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::is_a_directory ||
        ec == std::errc::invalid_argument) {
      throw_foreign(partial_path());
    }
  }
  if (ec) core::throw_system_error(ec, partial_path());

  if (const std::error_code lock_ec = core::fs::lock_exclusively(partial_fd_.get())) {
    if (lock_ec != std::errc::operation_would_block) {
      partial_fd_.reset();
      core::throw_system_error(lock_ec, partial_path());
    }
    // Not ours to touch, not even to remove when empty.
    partial_fd_.reset();
    throw std::runtime_error(fmt::format("Another fennik cache run is writing {}", location_));
  }
  // The name may have been renamed over FILE or removed by the run that
  // held the lock before us: then this is not the partial any more.
  core::fs::file_status opened, named;
  if (core::fs::status(partial_fd_.get(), opened) || directory_.status(partial, named) ||
      opened.id() != named.id()) {
    partial_fd_.reset();
    return false;
  }
  if (!created && (opened.uid != core::fs::effective_user() || opened.link_count != 1)) {
    partial_fd_.reset();
    throw_foreign(partial_path());
  }
  return created;
}

std::string cache_file::read_sidecar() const {
  core::unique_fd fd;
  const std::error_code ec = directory_.open_file(
      sidecar_name(name_), fd, core::fs::creation_disposition::open_existing, core::fs::fa_read);
  if (ec == std::errc::no_such_file_or_directory) return {};
  // Only a sidecar this user left, with no other name, tells of a partial;
  // another is not this run's to trust, nor to remove.
  core::fs::file_status sidecar;
  if (ec || core::fs::status(fd.get(), sidecar) || sidecar.uid != core::fs::effective_user() ||
      sidecar.link_count != 1) {
    throw_foreign(partial_path() + ".sha256");
  }
  char text[128];
  std::size_t count = 0;
  if (core::fs::read_native_file(fd.get(), text, sizeof text, count)) return {};
  std::string_view hash(text, count);
  if (!hash.empty() && hash.back() == '\n') hash.remove_suffix(1);
  return std::string(hash);
}

void cache_file::write_sidecar(const std::string& artifact_hash) const {
  const std::string sidecar = sidecar_name(name_);
  const auto fail = [&](const std::error_code& ec) {
    core::throw_system_error(ec, partial_path() + ".sha256");
  };
  // Only a sidecar of this user's is replaced.
  bool exists = false;
  if (!is_own_sidecar(exists) && exists) throw_foreign(partial_path() + ".sha256");
  if (const std::error_code ec = directory_.remove(sidecar, core::fs::entry_kind::file)) fail(ec);
  core::unique_fd fd;
  if (const std::error_code ec =
          directory_.open_file(sidecar, fd, core::fs::creation_disposition::create_new,
                               core::fs::fa_write, file_permissions)) {
    fail(ec);
  }
  const std::string text = artifact_hash + '\n';
  std::error_code ec = core::fs::write_native_file(fd.get(), text.data(), text.size());
  const std::error_code close_ec = fd.close();
  if (!ec) ec = close_ec;
  if (ec) fail(ec);
}

void cache_file::discard() {
  if (!partial_fd_) return;
  remove_own_sidecar();
  // What is discarded is of no use; a partial that stays is emptied by the
  // next run, which cannot resume it without its sidecar.
  (void)directory_.remove(partial_name(name_), core::fs::entry_kind::file);
  partial_fd_.reset();
}

void cache_file::commit() {
  // Renamed only once its bytes are on the storage: a crash must not leave
  // an empty FILE in place of the old one.
  if (syncs_ == sync_mode::sync) {
    if (const std::error_code ec = core::fs::sync_file(partial_fd_.get())) {
      const std::string partial = partial_path();
      // After a failed sync the cache may still show bytes that the storage
      // lacks: a later run must not resume them.
      discard();
      core::throw_system_error(ec, "Failed to sync file " + core::twine(partial));
    }
  }
  check_location_at_directory();
  // Only the file that was written and verified replaces FILE. Nobody else
  // can rename in this directory (see the constructor), so what the name
  // holds now is what the rename moves.
  core::fs::file_status written, named;
  if (core::fs::status(partial_fd_.get(), written) ||
      directory_.status(partial_name(name_), named) || written.id() != named.id()) {
    throw_changeable();
  }
  if (const std::error_code ec = directory_.rename(partial_name(name_), name_)) {
    core::throw_system_error(ec, location_);
  }
  remove_own_sidecar();
  partial_fd_.reset();
  if (syncs_ == sync_mode::sync) sync_directories();
}

void cache_file::sync_directories() const {
  const auto sync = [](const core::fs::directory_handle& directory, const std::string& path) {
    if (const std::error_code ec = directory.sync()) {
      core::throw_system_error(ec, "Failed to sync directory " + core::twine(path));
    }
  };
  sync(directory_, ancestor_path(0));
  for (const made_in_t& made_in : made_in_) sync(made_in.directory, made_in.path);
}

}  // namespace cli
