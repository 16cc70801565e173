#include "app/installation_verifier.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include <xxhash.h>

#include "app/content_digest.h"
#include "app/inspection_output.h"
#include "app/install_location.h"
#include "app/interruption.h"
#include "core/directory_reader.h"
#include "core/entry_inspection.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace cli {

namespace fs = core::fs;

namespace {

constexpr std::size_t read_size = 64 * 1024;
constexpr std::size_t listing_size = 16 * 1024;

/// A recorded path, as the table holds it.
struct path_hash_t {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator<(const path_hash_t& a, const path_hash_t& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
};

path_hash_t hash_path(std::string_view path, bool directory) {
  const XXH128_hash_t hash = XXH3_128bits(path.data(), path.size());
  return {hash.high64, (hash.low64 & ~std::uint64_t{1}) | (directory ? 1U : 0U)};
}

/// What `ec` says of an entry: gone (or never there, or replaced by
/// something that is not a directory on the way) rather than unreadable.
bool is_absent(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

std::string_view type_name(record_entry_type type) {
  switch (type) {
    case record_entry_type::file: return "file";
    case record_entry_type::directory: return "directory";
    case record_entry_type::symlink: break;
  }
  return "symlink";
}

std::string_view type_name(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular_file: return "file";
    case fs::file_type::directory_file: return "directory";
    case fs::file_type::symlink_file: return "symlink";
    case fs::file_type::fifo_file: return "fifo";
    case fs::file_type::socket_file: return "socket";
    case fs::file_type::block_file: return "block device";
    case fs::file_type::character_file: return "character device";
    default: break;
  }
  return "unknown";
}

fs::file_type file_type_of(record_entry_type type) {
  switch (type) {
    case record_entry_type::file: return fs::file_type::regular_file;
    case record_entry_type::directory: return fs::file_type::directory_file;
    case record_entry_type::symlink: break;
  }
  return fs::file_type::symlink_file;
}

class checker {
 public:
  checker(const fs::directory_handle& location, const finding_reporter& report)
      : location_(location), report_(report), buffer_(std::make_unique<char[]>(read_size)) {}

  void check(const record_entry_t& entry);
  void find_unrecorded();
  [[nodiscard]] const verify_summary_t& summary() const { return summary_; }

 private:
  /// A directory on the way to the entries, opened once for all that it
  /// holds; its error when it could not be.
  struct level_t {
    std::string name;
    fs::directory_handle directory;
    std::error_code error;
  };
  /// A directory being listed by the walk for unrecorded entries.
  struct listing_t {
    fs::directory_handle directory;
    std::unique_ptr<char[]> buffer;
    std::optional<fs::directory_reader> reader;
    std::size_t prefix = 0;  ///< its path's length in the walk's path, with the '/'
  };

  /// The directory that holds `path`'s last name, which goes to `name`; the
  /// directories above it are kept for the next entry.
  const level_t* parent_of(std::string_view path, std::string_view& name);
  void check_file(const fs::directory_handle& parent, std::string_view name,
                  const record_entry_t& entry);
  void check_link(const fs::directory_handle& parent, std::string_view name,
                  const record_entry_t& entry);
  void compare(finding_kind kind, std::string_view path, std::uint64_t recorded,
               std::uint64_t found);
  void report(const finding_t& finding);
  void report(finding_kind kind, std::string_view path);
  /// A finding told by what was recorded and what was found.
  void report(finding_kind kind, std::string_view path, std::string recorded, std::string found);
  void report_unreadable(std::string_view path, std::error_code ec);
  [[nodiscard]] bool is_recorded(std::string_view path, bool directory) const;
  /// Opens the directory `name` of `parent` for the walk; false when it
  /// cannot be (and is then reported).
  bool push_listing(const fs::directory_handle& parent, std::string_view name,
                    std::vector<std::unique_ptr<listing_t>>& stack, std::size_t prefix,
                    std::string_view path);

  const fs::directory_handle& location_;
  const finding_reporter& report_;
  std::unique_ptr<char[]> buffer_;
  content_digest digest_;
  std::vector<level_t> levels_;
  std::vector<path_hash_t> recorded_;
  verify_summary_t summary_;
};

void checker::report(const finding_t& finding) {
  if (finding.kind == finding_kind::unreadable) {
    ++summary_.unreadable;
  } else {
    ++summary_.differences;
  }
  report_(finding);
}

void checker::report(finding_kind kind, std::string_view path) {
  finding_t finding;
  finding.kind = kind;
  finding.path = path;
  report(finding);
}

void checker::report(finding_kind kind, std::string_view path, std::string recorded,
                     std::string found) {
  finding_t finding;
  finding.kind = kind;
  finding.path = path;
  finding.recorded_text = std::move(recorded);
  finding.found_text = std::move(found);
  report(finding);
}

void checker::report_unreadable(std::string_view path, std::error_code ec) {
  finding_t finding;
  finding.kind = finding_kind::unreadable;
  finding.path = path;
  finding.found_text = ec.message();
  report(finding);
}

void checker::compare(finding_kind kind, std::string_view path, std::uint64_t recorded,
                      std::uint64_t found) {
  if (recorded == found) return;
  finding_t finding;
  finding.kind = kind;
  finding.path = path;
  finding.recorded_number = recorded;
  finding.found_number = found;
  report(finding);
}

const checker::level_t* checker::parent_of(std::string_view path, std::string_view& name) {
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', start)) {
    const std::string_view component = path.substr(start, slash - start);
    start = slash + 1;
    if (depth < levels_.size() && levels_[depth].name == component) {
      ++depth;
      continue;
    }
    levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(depth), levels_.end());
    level_t level;
    level.name = component;
    const level_t* above = depth == 0 ? nullptr : &levels_[depth - 1];
    if (above != nullptr && above->error) {
      level.error = above->error;
    } else {
      level.error = (above != nullptr ? above->directory : location_)
                        .open_directory(level.name, level.directory);
    }
    levels_.push_back(std::move(level));
    ++depth;
  }
  name = path.substr(start);
  return depth == 0 ? nullptr : &levels_[depth - 1];
}

void checker::check(const record_entry_t& entry) {
  const std::string_view path = entry.path;
  ++summary_.entries;
  recorded_.push_back(hash_path(path, entry.type == record_entry_type::directory));

  std::string_view name;
  const level_t* level = parent_of(path, name);
  if (level != nullptr && level->error) {
    if (is_absent(level->error)) {
      report(finding_kind::missing, path);
    } else {
      report_unreadable(path, level->error);
    }
    return;
  }
  const fs::directory_handle& parent = level != nullptr ? level->directory : location_;
  fs::file_status status;
  if (const std::error_code ec = parent.status(name, status)) {
    if (is_absent(ec)) {
      report(finding_kind::missing, path);
    } else {
      report_unreadable(path, ec);
    }
    return;
  }
  if (status.type != file_type_of(entry.type)) {
    report(finding_kind::type, path, std::string(type_name(entry.type)),
           std::string(type_name(status.type)));
    return;
  }
  // A link's own permission bits are always 0777 on Linux and mean nothing.
  if (entry.type != record_entry_type::symlink) {
    compare(finding_kind::mode, path, entry.mode, status.permissions);
  }
  compare(finding_kind::owner, path, entry.uid, status.uid);
  compare(finding_kind::group, path, entry.gid, status.gid);
  if (entry.type == record_entry_type::file) {
    if (status.size != entry.size) {
      compare(finding_kind::size, path, entry.size, status.size);
      return;
    }
    check_file(parent, name, entry);
  } else if (entry.type == record_entry_type::symlink) {
    check_link(parent, name, entry);
  }
}

void checker::check_file(const fs::directory_handle& parent, std::string_view name,
                         const record_entry_t& entry) {
  core::unique_fd file;
  if (const std::error_code ec =
          parent.open_file(name, file, fs::creation_disposition::open_existing, fs::fa_read)) {
    report_unreadable(entry.path, ec);
    return;
  }
  digest_.restart();
  // One byte more than recorded tells a file that grew since it was looked at.
  const std::uint64_t limit = entry.size + 1;
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(read_size, limit - total));
    std::size_t got = 0;
    if (const std::error_code ec = fs::read_native_file(file.get(), buffer_.get(), wanted, got)) {
      report_unreadable(entry.path, ec);
      return;
    }
    if (got == 0) break;
    digest_.update(buffer_.get(), got);
    total += got;
  }
  if (total != entry.size) {
    fs::file_status now;
    const std::uint64_t found =
        total > entry.size && !fs::status(file.get(), now) ? now.size : total;
    compare(finding_kind::size, entry.path, entry.size, found);
    return;
  }
  std::string found = digest_.hex();
  if (found == entry.xxh3_128) return;
  report(finding_kind::content, entry.path, entry.xxh3_128, std::move(found));
}

void checker::check_link(const fs::directory_handle& parent, std::string_view name,
                         const record_entry_t& entry) {
  std::string target;
  if (const std::error_code ec = fs::read_link(parent, name, target)) {
    report_unreadable(entry.path, ec);
    return;
  }
  if (target == entry.target) return;
  report(finding_kind::target, entry.path, entry.target, std::move(target));
}

bool checker::is_recorded(std::string_view path, bool directory) const {
  return std::binary_search(recorded_.begin(), recorded_.end(), hash_path(path, directory));
}

bool checker::push_listing(const fs::directory_handle& parent, std::string_view name,
                           std::vector<std::unique_ptr<listing_t>>& stack, std::size_t prefix,
                           std::string_view path) {
  auto listing = std::make_unique<listing_t>();
  if (const std::error_code ec = parent.open_directory(name, listing->directory)) {
    // Gone or replaced since it was checked: the check said so.
    if (!is_absent(ec)) report_unreadable(path, ec);
    return false;
  }
  listing->buffer = std::make_unique<char[]>(listing_size);
  listing->reader.emplace(listing->directory.descriptor(), listing->buffer.get(), listing_size);
  listing->prefix = prefix;
  stack.push_back(std::move(listing));
  return true;
}

void checker::find_unrecorded() {
  std::sort(recorded_.begin(), recorded_.end());
  levels_.clear();
  std::vector<std::unique_ptr<listing_t>> stack;
  std::string path;
  if (!push_listing(location_, ".", stack, 0, ".")) return;
  while (!stack.empty()) {
    throw_if_interrupted();
    listing_t& top = *stack.back();
    const fs::directory_reader::entry_t* entry = top.reader->next();
    if (entry == nullptr) {
      if (const std::error_code ec = top.reader->error()) {
        path.resize(top.prefix);
        if (!path.empty()) path.pop_back();
        report_unreadable(path.empty() ? std::string_view(".") : std::string_view(path), ec);
      }
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->name;
    // The installation's own: not product files.
    if (stack.size() == 1 && (name == work_directory_name() || name == config_file_name())) {
      continue;
    }
    path.resize(top.prefix);
    path.append(name);
    const bool directory = is_recorded(path, true);
    if (!directory) {
      if (!is_recorded(path, false)) report(finding_kind::unrecorded, path);
      continue;
    }
    fs::file_type type = entry->type;
    fs::file_status status;
    if (type == fs::file_type::type_unknown && !top.directory.status(name, status)) {
      type = status.type;
    }
    // Another type was reported by the check.
    if (type != fs::file_type::directory_file) continue;
    path.push_back('/');
    const std::string_view directory_path = std::string_view(path).substr(0, path.size() - 1);
    (void)push_listing(top.directory, name, stack, path.size(), directory_path);
  }
}

}  // namespace

verify_summary_t verify_installation(const fs::directory_handle& location, record_reader& record,
                                     const finding_reporter& report) {
  checker check(location, report);
  record_entry_t entry;
  while (record.next(entry)) {
    throw_if_interrupted();
    check.check(entry);
  }
  check.find_unrecorded();
  return check.summary();
}

std::string_view finding_name(finding_kind kind) {
  switch (kind) {
    case finding_kind::missing: return "missing";
    case finding_kind::type: return "type";
    case finding_kind::mode: return "mode";
    case finding_kind::owner: return "owner";
    case finding_kind::group: return "group";
    case finding_kind::size: return "size";
    case finding_kind::content: return "content";
    case finding_kind::target: return "target";
    case finding_kind::unrecorded: return "unrecorded";
    case finding_kind::unreadable: break;
  }
  return "unreadable";
}

}  // namespace cli
