#include "core/path.h"

namespace core::fs {

namespace {

constexpr std::string_view dot = ".";

bool is_separator(char c) { return c == '/'; }

/// Length of the root name ("//net"), 0 when the path has none.
std::size_t root_name_length(std::string_view path) {
  if (path.size() <= 2 || !is_separator(path[0]) || !is_separator(path[1]) ||
      is_separator(path[2])) {
    return 0;
  }
  const std::size_t next = path.find('/', 2);
  return next == std::string_view::npos ? path.size() : next;
}

/// Position of the root directory, npos when the path has none.
std::size_t root_directory_position(std::string_view path) {
  const std::size_t name_length = root_name_length(path);
  if (name_length < path.size() && is_separator(path[name_length])) return name_length;
  return std::string_view::npos;
}

/// Position of the last component. A trailing separator after a
/// non-root component reads as a final "." and gives the separator's
/// position with `trailing_dot` set.
std::size_t filename_position(std::string_view path, bool& trailing_dot) {
  trailing_dot = false;
  if (path.empty()) return 0;
  const std::size_t name_length = root_name_length(path);
  if (is_separator(path.back())) {
    const std::size_t last = path.find_last_not_of('/');
    if (last == std::string_view::npos) return 0;     // only the root directory
    if (last + 1 == name_length) return name_length;  // "//net/": its root directory
    trailing_dot = true;
    return path.size() - 1;
  }
  const std::size_t separator = path.rfind('/');
  if (separator == std::string_view::npos || separator < name_length) return 0;
  return separator + 1;
}

}  // namespace

namespace path {

const_iterator begin(std::string_view path) {
  const_iterator it;
  it.path_ = path;
  if (path.empty()) return it;
  if (const std::size_t name_length = root_name_length(path); name_length != 0) {
    it.component_ = path.substr(0, name_length);
  } else if (is_separator(path[0])) {
    it.component_ = path.substr(0, 1);
  } else {
    it.component_ = path.substr(0, path.find('/'));
  }
  return it;
}

const_iterator end(std::string_view path) {
  const_iterator it;
  it.path_ = path;
  it.position_ = path.size();
  return it;
}

const_iterator& const_iterator::operator++() {
  const bool was_root_name =
      position_ == 0 && component_.size() == root_name_length(path_) && !component_.empty();
  const bool was_root_directory =
      component_.size() == 1 && is_separator(component_[0]) &&
      static_cast<std::size_t>(component_.data() - path_.data()) == root_directory_position(path_);
  position_ += component_.size();
  if (position_ >= path_.size()) {
    position_ = path_.size();
    component_ = {};
    return *this;
  }
  if (was_root_name) {
    component_ = path_.substr(position_, 1);
    return *this;
  }
  while (position_ < path_.size() && is_separator(path_[position_])) ++position_;
  if (position_ == path_.size()) {
    if (was_root_directory) {
      component_ = {};
      return *this;
    }
    // A trailing separator reads as a final "." component.
    --position_;
    component_ = dot;
    return *this;
  }
  const std::size_t next = path_.find('/', position_);
  component_ = path_.substr(position_, next == std::string_view::npos ? next : next - position_);
  return *this;
}

void append(small_vector_impl<char>& path, const twine& a, const twine& b, const twine& c,
            const twine& d) {
  for (const twine* component : {&a, &b, &c, &d}) {
    small_vector<char, 128> scratch;
    std::string_view text = component->to_string_ref(scratch);
    if (text.empty()) continue;
    // Appending a view of the buffer itself would read freed storage if the
    // buffer grows.
    if (text.data() >= path.data() && text.data() < path.data() + path.capacity()) {
      scratch.assign(text);
      text = as_string_view(scratch);
    }
    if (!path.empty() && is_separator(path.back())) {
      const std::size_t first = text.find_first_not_of('/');
      if (first == std::string_view::npos) continue;
      path.append(text.substr(first));
      continue;
    }
    if (!path.empty() && !is_separator(text.front())) path.push_back('/');
    path.append(text);
  }
}

std::string_view filename(std::string_view path) {
  bool trailing_dot;
  const std::size_t position = filename_position(path, trailing_dot);
  if (trailing_dot) return dot;
  if (position == 0 && has_root_name(path)) return root_name(path);
  if (position == root_directory_position(path)) return path.substr(position, 1);
  return path.substr(position);
}

std::string_view parent_path(std::string_view path) {
  bool trailing_dot;
  std::size_t end = filename_position(path, trailing_dot);
  const bool filename_was_separator = end < path.size() && is_separator(path[end]);
  const std::size_t root_directory = root_directory_position(path);
  while (end > 0 && is_separator(path[end - 1]) &&
         (root_directory == std::string_view::npos || end - 1 > root_directory)) {
    --end;
  }
  if (end == root_directory && !filename_was_separator) {
    return path.substr(0, root_directory + 1);
  }
  return path.substr(0, end);
}

void remove_filename(small_vector_impl<char>& path) {
  path.set_size(parent_path(as_string_view(path)).size());
}

std::string_view stem(std::string_view path) {
  const std::string_view name = filename(path);
  if (name == "." || name == "..") return name;
  return name.substr(0, name.rfind('.'));
}

std::string_view extension(std::string_view path) {
  const std::string_view name = filename(path);
  if (name == "." || name == "..") return {};
  const std::size_t dot_position = name.rfind('.');
  return dot_position == std::string_view::npos ? std::string_view() : name.substr(dot_position);
}

std::string_view root_name(std::string_view path) { return path.substr(0, root_name_length(path)); }

std::string_view root_directory(std::string_view path) {
  const std::size_t position = root_directory_position(path);
  return position == std::string_view::npos ? std::string_view() : path.substr(position, 1);
}

std::string_view root_path(std::string_view path) {
  return path.substr(0, root_name(path).size() + root_directory(path).size());
}

std::string_view relative_path(std::string_view path) {
  return path.substr(root_path(path).size());
}

bool has_root_name(std::string_view path) { return !root_name(path).empty(); }
bool has_root_directory(std::string_view path) { return !root_directory(path).empty(); }
bool is_absolute(std::string_view path) { return has_root_directory(path); }
bool is_relative(std::string_view path) { return !is_absolute(path); }

bool remove_dots(small_vector_impl<char>& path, bool remove_dot_dot) {
  const std::string_view text = as_string_view(path);
  const std::string_view root = root_path(text);
  const bool absolute = !root.empty();
  const std::string_view rest = text.substr(root.size());

  small_vector<std::string_view, 16> kept;
  bool changed = !rest.empty() && is_separator(rest.back());
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t stop = rest.find('/', start);
    if (stop == std::string_view::npos) stop = rest.size();
    const std::string_view component = rest.substr(start, stop - start);
    start = stop + 1;
    if (component.empty() || component == ".") {
      // The empty component after a trailing separator is already counted.
      if (!(component.empty() && stop == rest.size())) changed = true;
      continue;
    }
    if (remove_dot_dot && component == "..") {
      changed = true;
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(component);
      }
      continue;
    }
    kept.push_back(component);
  }
  if (!changed) return false;

  small_vector<char, 128> normalised(root);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) normalised.push_back('/');
    normalised.append(kept[i]);
  }
  path.assign(as_string_view(normalised));
  return true;
}

}  // namespace path

}  // namespace core::fs
