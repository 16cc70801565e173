#include "core/ownership.h"

#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "core/path.h"

namespace core::fs {

bool others_can_replace_entries(const file_status& directory) {
  return (directory.permissions & S_IWOTH) != 0 && (directory.permissions & S_ISVTX) == 0;
}

bool others_can_change_link(const file_status& directory, const file_status& link) {
  if ((directory.permissions & S_IWOTH) == 0) return false;
  if ((directory.permissions & S_ISVTX) == 0) return true;
  return link.uid != effective_user() && link.uid != directory.uid;
}

namespace {

/// The components of `path` below its root, split plainly at '/'; empty
/// and "." components are left out.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> result;
  std::string_view rest = path::relative_path(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!component.empty() && component != ".") result.emplace_back(component);
  }
  return result;
}

/// Opens the directory `name` of `directory` for walking on, following it
/// when it is a symbolic link that no other user can change.
[[nodiscard]] std::error_code walk_step(const directory_handle& directory, const std::string& name,
                                        directory_handle& result) {
  file_status entry_status;
  if (auto ec = directory.status(name, entry_status)) return ec;
  if (entry_status.type == file_type::directory_file) {
    return directory.open_path(name, result);
  }
  if (entry_status.type != file_type::symlink_file) return errno_code(ENOTDIR);
  file_status directory_status;
  if (auto ec = directory.status("", directory_status)) return ec;
  if (others_can_change_link(directory_status, entry_status)) return errno_code(EPERM);
  // Between the look and the open the link can have been replaced only by
  // someone the rule above trusts with it.
  return directory.open_path(name, result, open_option::follow_link);
}

}  // namespace

directory_walk_t walk_directories(
    std::string_view path,
    const std::function<void(const directory_handle&, const std::string&)>& visit) {
  directory_walk_t walk;
  std::vector<std::string> components = components_of(path);
  const char* start = path::is_absolute(path) ? "/" : ".";
  walk.error =
      directory_handle::current().open_path(start, walk.directory, open_option::follow_link);
  if (walk.error) {
    walk.rest = std::move(components);
    return walk;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (visit) visit(walk.directory, components[i]);
    directory_handle next;
    walk.error = walk_step(walk.directory, components[i], next);
    if (walk.error) {
      walk.rest.assign(std::make_move_iterator(components.begin() + static_cast<long>(i)),
                       std::make_move_iterator(components.end()));
      return walk;
    }
    walk.directory = std::move(next);
  }
  return walk;
}

std::error_code directory_handle::find_replaceable_ancestor(bool& found) const {
  directory_handle current_directory(duplicate_descriptor(descriptor()));
  if (!current_directory.is_open()) return last_errno_code();
  file_status current_status;
  if (auto ec = fs::status(current_directory.descriptor(), current_status)) return ec;
  for (;;) {
    if (others_can_replace_entries(current_status)) {
      found = true;
      return {};
    }
    directory_handle parent;
    if (auto ec = current_directory.open_path("..", parent, open_option::follow_link)) return ec;
    file_status parent_status;
    if (auto ec = fs::status(parent.descriptor(), parent_status)) return ec;
    // The root is its own parent.
    if (parent_status.id() == current_status.id()) {
      found = false;
      return {};
    }
    current_directory = std::move(parent);
    current_status = parent_status;
  }
}

}  // namespace core::fs
