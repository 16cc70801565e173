#include "app/install_location.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/system_error.h"

namespace cli {

namespace fs = core::fs;

namespace {

constexpr std::string_view config_file_name = "config.info";
constexpr std::string_view work_directory_name = ".velqor-work";
constexpr std::string_view package_file_name = "package";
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

bool is_dot_component(std::string_view component) {
  return component == "." || component == "..";
}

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
    if (!is_empty_directory(path_)) {
      throw std::runtime_error(fmt::format(
          "Installation path '{}' already exists. Please install to a new location.\n",
          path()));
    }
    return;
  }

  created_root_ = topmost_missing_directory(path());
  if (fs::path::relative_path(created_root()).empty()) {
    created_root_.clear();
    throw std::runtime_error("Failed to process installation directory");
  }
  if (auto ec = fs::create_directories(path_, /*ignore_existing=*/true, directory_permissions)) {
    // A creation that stopped half way (no space, no inodes left) must not
    // leave the directories it made: no rollback follows a failed
    // construction.
    fs::remove_directories(created_root_, /*ignore_errors=*/true);
    core::throw_system_error(ec, fmt::format("Failed to create directory {}", path()));
  }
}

void install_location::rollback() noexcept {
  if (rolled_back_) return;
  rolled_back_ = true;
  try {
    if (!created_root_.empty()) {
      fs::remove_directories(created_root_, /*ignore_errors=*/true);
    } else {
      remove_directory_contents(path_);
    }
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
    std::error_code ec;
    for (fs::directory_iterator it(path, ec, /*follow_symlinks=*/false), last; !ec && it != last;
         it.increment(ec)) {
      fs::remove_directories(it->path, /*ignore_errors=*/true);
    }
  } catch (...) {
    // Only allocation can fail here, and emptying is best effort.
  }
}

core::small_vector<char, 128> config_file_path(const core::twine& install_path) {
  return join(install_path, config_file_name);
}

core::small_vector<char, 128> work_directory_path(const core::twine& install_path) {
  return join(install_path, work_directory_name);
}

core::small_vector<char, 128> package_file_path(const core::twine& install_path) {
  return join(install_path, work_directory_name, package_file_name);
}

}  // namespace cli
