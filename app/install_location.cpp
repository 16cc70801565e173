#include "app/install_location.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/directory_descriptor.h"
#include "core/fs.h"
#include "core/system_error.h"

namespace cli {

namespace fs = core::fs;

namespace {

constexpr unsigned directory_permissions = 0770;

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

/// Whether the open directory `directory` is the effective user's and
/// others cannot write it.
std::error_code is_own_directory(int directory, bool& result) {
  fs::file_status status;
  if (const std::error_code ec = fs::status(directory, status)) return ec;
  result = status.uid == fs::effective_user() && (status.permissions & 0002) == 0;
  return {};
}

[[noreturn]] void throw_creation_failed(std::error_code ec, std::string_view path) {
  core::throw_system_error(ec, fmt::format("Failed to create directory {}", path));
}

core::small_vector<char, 128> join(const core::twine& install_path, const core::twine& a,
                                   const core::twine& b = "") {
  core::small_vector<char, 128> result;
  install_path.to_vector(result);
  fs::path::append(result, a, b);
  return result;
}

}  // namespace

install_location::install_location(std::string_view location) {
  const std::string_view trimmed = trim_ascii_space(location);
  if (trimmed.empty()) {
    throw std::runtime_error("Installation path should not be empty string.\n");
  }
  if (fs::path::is_relative(trimmed)) {
    if (auto ec = fs::current_path(path_)) {
      core::throw_system_error(ec, "Failed to get current directory");
    }
    fs::path::append(path_, trimmed);
  } else {
    path_.assign(trimmed);
  }

  if (entry_exists(path_)) {
    open_existing();
    return;
  }

  created_root_ = topmost_missing_directory(path());
  if (fs::path::relative_path(created_root()).empty()) {
    created_root_.clear();
    // Another run made the location since the first look.
    if (entry_exists(path_)) throw_already_exists(path());
    throw std::runtime_error("Failed to process installation directory");
  }
  // Before anything is made: the rollback must work without a descriptor
  // or memory to spare.
  if (const std::error_code ec = reserve_.reserve()) throw_creation_failed(ec, path());
  try {
    create_new();
  } catch (...) {
    // No rollback follows a failed construction.
    remove_created_directories();
    throw;
  }
}

void install_location::open_existing() {
  fs::directory_walk_t walk;
  if (const std::error_code ec = fs::walk_directories(path(), walk)) {
    if (ec == std::errc::operation_not_permitted) throw_not_owned(path());
    // Not a directory, or gone since the first look.
    if (ec == std::errc::not_a_directory || ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::too_many_symbolic_link_levels) {
      throw_already_exists(path());
    }
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  }
  core::unique_fd directory;
  if (const std::error_code ec = fs::open_directory_at(walk.directory.get(), ".", directory)) {
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  }
  bool own = false;
  if (const std::error_code ec = is_own_directory(directory.get(), own)) {
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  }
  if (!own) throw_not_owned(path());
  if (const std::error_code ec = check_ancestors(directory.get())) {
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  }
  // Locked before it is looked at: a run that finds it empty owns it.
  lock(directory);
  bool empty = false;
  if (const std::error_code ec = fs::is_empty(directory.get(), empty)) {
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  }
  if (!empty) throw_already_exists(path());
  if (const std::error_code ec = reserve_.reserve()) {
    core::throw_system_error(ec, fmt::format("Failed to check if directory {} is empty", path()));
  }
  directory_ = std::move(directory);
}

std::error_code install_location::check_ancestors(int directory) const {
  bool replaceable = false;
  if (const std::error_code ec = fs::find_replaceable_ancestor(directory, replaceable)) return ec;
  if (replaceable) throw_not_owned(path());
  return {};
}

void install_location::create_new() {
  fs::directory_walk_t walk;
  const std::error_code walked = fs::walk_directories(path(), walk);
  if (!walked) throw_already_exists(path());
  if (walked == std::errc::operation_not_permitted) throw_not_owned(path());
  if (walked != std::errc::no_such_file_or_directory) throw_creation_failed(walked, path());
  // Whoever can replace the entries of the directory the new ones go into,
  // or of one above it, could swap them for their own, now or later.
  if (const std::error_code ec = check_ancestors(walk.directory.get())) {
    throw_creation_failed(ec, path());
  }

  core::unique_fd current = std::move(walk.directory);
  const std::size_t last = walk.rest.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    const std::string& name = walk.rest[i];
    core::unique_fd next;
    bool made = false;
    if (const std::error_code ec =
            fs::make_directory_at(current.get(), name, directory_permissions, next, made)) {
      // Made meanwhile by someone else, or swapped for theirs.
      if (ec == std::errc::file_exists) throw_not_owned(path());
      throw_creation_failed(ec, path());
    }
    if (made) {
      fs::unique_id id;
      if (const std::error_code ec = fs::identity(next.get(), id)) {
        throw_creation_failed(ec, path());
      }
      created_.push_back({std::move(current), name, id});
    }
    current = std::move(next);
  }

  // The location itself is made exclusively: whatever appeared there since
  // it was found missing belongs to someone else.
  const std::string& name = walk.rest[last];
  if (const std::error_code ec =
          fs::create_directory_at(current.get(), name, directory_permissions)) {
    if (ec == std::errc::file_exists) throw_already_exists(path());
    throw_creation_failed(ec, path());
  }
  core::unique_fd directory;
  if (const std::error_code ec = fs::open_directory_at(current.get(), name, directory)) {
    // Swapped for something else since it was made.
    if (ec == std::errc::not_a_directory || ec == std::errc::no_such_file_or_directory) {
      throw_already_exists(path());
    }
    throw_creation_failed(ec, path());
  }
  // The directory opened must be the one this run made: the effective
  // user's, with no other links than its own "." and its parent's entry,
  // and empty. Anything else was put in its place and is left alone.
  fs::file_status status;
  bool empty = false;
  std::error_code ec = fs::status(directory.get(), status);
  if (!ec) ec = fs::is_empty(directory.get(), empty);
  if (ec) throw_creation_failed(ec, path());
  if (status.uid != fs::effective_user() || (status.permissions & 0002) != 0 ||
      status.link_count != 2 || !empty) {
    throw_already_exists(path());
  }
  created_.push_back({std::move(current), name, status.id()});
  try {
    lock(directory);
  } catch (...) {
    // Another run has taken the directory since it was made: it is theirs.
    created_.pop_back();
    throw;
  }
  directory_ = std::move(directory);
}

void install_location::lock(const core::unique_fd& directory) const {
  if (const std::error_code ec = fs::lock_exclusively(directory.get())) {
    if (ec == std::errc::operation_would_block) {
      throw std::runtime_error(
          fmt::format("Installation path '{}' is in use by another installation.", path()));
    }
    core::throw_system_error(ec, fmt::format("Failed to lock directory {}", path()));
  }
}

void install_location::remove_created_directories() noexcept {
  try {
    // Deepest first.
    for (std::size_t i = created_.size(); i > 0; --i) {
      const auto& made = created_[i - 1];
      fs::unique_id id;
      if (fs::identity_at(made.parent.get(), made.name, id) || !(id == made.id)) continue;
      // Never recursive: what others put below a directory made here keeps it.
      (void)fs::remove_at(made.parent.get(), made.name, /*is_directory=*/true);
    }
  } catch (...) {
    // Only allocation can fail here, and removing is best effort.
  }
  created_.clear();
}

void install_location::rollback() noexcept {
  if (rolled_back_) return;
  rolled_back_ = true;
  try {
    if (directory_) (void)fs::remove_contents_at(directory_.get(), reserve_);
  } catch (...) {
    // Undoing is best effort: the failure being reported matters more.
  }
  remove_created_directories();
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
    core::unique_fd directory;
    if (fs::open_directory(path, directory, /*follow_link=*/true)) return;
    (void)fs::remove_contents_at(directory.get());
  } catch (...) {
    // Only allocation can fail here, and emptying is best effort.
  }
}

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
