#include "app/package/unpack.h"

#include <algorithm>
#include <ios>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "app/interruption.h"
#include "core/confined_directory.h"
#include "core/directory_descriptor.h"
#include "core/error_code.h"
#include "core/fs.h"
#include "core/iostreams/file.h"
#include "core/small_vector.h"
#include "core/system_error.h"

namespace cli {
namespace {

constexpr std::streamsize copy_chunk = 65536;
// Longer link targets cannot be created (PATH_MAX), so they are not read.
constexpr std::uint64_t max_link_target = 4096;

[[noreturn]] void throw_bad_read() {
  throw std::ios_base::failure("bad read", std::make_error_code(std::io_errc::stream));
}

[[noreturn]] void refuse(const archive_entry_t& entry) {
  throw std::runtime_error(
      fmt::format("Refusing archive entry outside the destination: {}", entry.name));
}

// Split plainly at '/': the created path is what must not climb, whatever
// a root name or the ".update" rule made of the entry's name.
bool has_dot_dot(std::string_view relative) {
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

/// A file created with set-user-ID, set-group-ID or sticky bits, which
/// wait until the whole payload is verified.
struct pending_special_bits {
  core::unique_fd file;  ///< kept since the creation, or empty: found again by name
  core::fs::unique_id id;
  unsigned bits = 0;
  std::string relative;
};

/// Writes entries below one destination, remembering the last parent made.
class entry_writer {
 public:
  entry_writer(update_archive_reader& reader, int destination_fd, std::string destination,
               std::size_t kept_descriptors)
      : reader_(reader), kept_limit_(kept_descriptors), destination_(std::move(destination)) {
    if (const std::error_code ec =
            core::fs::confined_directory::open_at(destination_fd, root_)) {
      core::throw_system_error(ec, fmt::format("Failed to create directory {}", destination_));
    }
  }

  /// Applies the set-user-ID, set-group-ID and sticky bits of the files
  /// written. Called only once the end of the archive has been read, which
  /// is when the payload's digest has been checked a second time: until
  /// then a package changed on disk after the signature check could have
  /// its files picked up, but never as privileged programs.
  ///
  /// The bits go to the file that the entry created, through a descriptor:
  /// the one kept since then, or, past the limit of kept descriptors, a
  /// path-only one opened again beneath the destination and checked to be
  /// that same file. No read permission is needed.
  void apply_special_permissions() {
    for (pending_special_bits& pending : special_permissions_) {
      const std::string failure = "Failed to set permissions of " + path_of(pending.relative);
      if (!pending.file) reopen(pending, failure);
      if (const std::error_code ec = core::fs::add_permissions(pending.file.get(), pending.bits)) {
        core::throw_system_error(ec, failure);
      }
      pending.file.reset();
    }
  }

  void write(const archive_entry_t& entry) {
    const std::string relative = entry_relative_path(entry.name);
    if (has_dot_dot(relative)) refuse(entry);
    make_parent(entry, relative);
    if (entry.type == symbolic_link) {
      write_link(entry, relative);
    } else {
      write_file(entry, relative);
    }
  }

 private:
  /// The destination path of `relative`, composed only for messages: the
  /// writes themselves go through root_.
  std::string path_of(std::string_view relative) const {
    core::small_vector<char, 256> path;
    core::fs::path::append(path, destination_, relative);
    return std::string(core::as_string_view(path));
  }

  void make_parent(const archive_entry_t& entry, std::string_view relative) {
    const std::string_view parent = core::fs::path::parent_path(relative);
    if (parent == last_parent_) return;
    if (const std::error_code ec = root_.create_directories(parent, 0770)) {
      if (ec == std::errc::cross_device_link) refuse(entry);
      core::throw_system_error(ec, fmt::format("Failed to create directory {}",
                                               core::fs::path::parent_path(path_of(relative))));
    }
    last_parent_ = parent;
  }

  void write_link(const archive_entry_t& entry, std::string_view relative) {
    if (entry.size == 0 || entry.size > max_link_target) throw_bad_read();
    std::string link_target(entry.size, '\0');
    std::size_t filled = 0;
    while (filled < link_target.size()) {
      const std::streamsize result =
          read_content(reader_, link_target.data() + filled,
                       static_cast<std::streamsize>(link_target.size() - filled));
      if (result <= 0) throw_bad_read();
      filled += static_cast<std::size_t>(result);
    }
    if (const std::error_code ec = root_.create_link(link_target, relative)) {
      if (ec == std::errc::cross_device_link) refuse(entry);
      core::throw_system_error(ec, fmt::format("Failed to create symlink from {} to {}",
                                               link_target, path_of(relative)));
    }
  }

  void write_file(const archive_entry_t& entry, std::string_view relative) {
    core::unique_fd file;
    bool created = false;
    if (const std::error_code ec =
            root_.open_file_for_write(relative, entry.mode & 0777, file, created)) {
      if (ec == std::errc::cross_device_link) refuse(entry);
      core::throw_system_error(ec, fmt::format("Failed to create file {}", path_of(relative)));
    }
    // The creation of a file decides its mode, special bits included; a
    // later entry that rewrites it, under whatever spelling, changes none.
    if (created && (entry.mode & 07000) != 0) {
      remember_special_bits(file, entry.mode & 07000, relative);
    }
    for (;;) {
      throw_if_interrupted();
      const std::streamsize result = read_content(reader_, buffer_.data(), copy_chunk);
      if (result == -1) break;
      if (result == 0) continue;
      // Written whole, so that a full disk is reported with its own errno
      // rather than whatever a short write left behind.
      if (const auto ec = core::fs::write_native_file(file.get(), buffer_.data(),
                                                      static_cast<std::size_t>(result))) {
        throw std::ios_base::failure("failed writing: " + ec.message());
      }
    }
    // Closing is where some file systems report that the data did not fit.
    if (const std::error_code ec = file.close()) {
      core::throw_system_error(ec, fmt::format("Failed to write file {}", path_of(relative)));
    }
  }

  void remember_special_bits(const core::unique_fd& file, unsigned bits,
                             std::string_view relative) {
    const auto fail = [&](const std::error_code& ec) {
      core::throw_system_error(ec, "Failed to set permissions of " + path_of(relative));
    };
    pending_special_bits pending{{}, {}, bits, std::string(relative)};
    if (const std::error_code ec = core::fs::identity(file.get(), pending.id)) fail(ec);
    if (kept_ < kept_limit_) {
      pending.file = core::duplicate_descriptor(file.get());
      if (!pending.file) fail(core::last_errno_code());
      ++kept_;
    }
    special_permissions_.push_back(std::move(pending));
  }

  /// Finds the file of `pending` again by its name, without following a
  /// final link; fails unless it is still the file that was created.
  void reopen(pending_special_bits& pending, const std::string& failure) {
    if (const std::error_code ec = root_.open_path(pending.relative, pending.file)) {
      core::throw_system_error(ec, failure);
    }
    core::fs::unique_id id;
    if (const std::error_code ec = core::fs::identity(pending.file.get(), id)) {
      core::throw_system_error(ec, failure);
    }
    if (id != pending.id) throw std::runtime_error(failure + ": the file was replaced");
  }

  update_archive_reader& reader_;
  std::vector<pending_special_bits> special_permissions_;
  std::size_t kept_limit_;
  std::size_t kept_ = 0;
  std::string destination_;
  core::fs::confined_directory root_;
  std::optional<std::string> last_parent_;
  std::vector<char> buffer_ = std::vector<char>(copy_chunk);
};

void unpack_entries(update_archive_reader& reader, int destination_fd, std::string destination,
                    std::size_t kept_descriptors) {
  entry_writer writer(reader, destination_fd, std::move(destination), kept_descriptors);
  while (const auto entry = next_entry(reader)) {
    throw_if_interrupted();
    writer.write(*entry);
  }
  writer.apply_special_permissions();
}

}  // namespace

std::string entry_relative_path(std::string_view name) {
  core::small_vector<char, 256> relative;
  for (auto it = core::fs::path::begin(name), end = core::fs::path::end(name); it != end; ++it) {
    std::string_view component = *it;
    if (relative.empty() && core::fs::path::extension(component) == ".update") {
      component = core::fs::path::stem(component);
      if (component.empty()) continue;
    }
    core::fs::path::append(relative, component);
  }
  return std::string(core::as_string_view(relative));
}

void unpack_package(core::iostreams::file_source_t package, int destination_fd,
                    const core::twine& destination, const archive_options_t& options,
                    std::size_t kept_descriptors) {
  update_archive_reader reader =
      open_update_archive(core::iostreams::universal_source(package), options);
  unpack_entries(reader, destination_fd, destination.str(), kept_descriptors);
}

void unpack_package(const core::twine& package_path, const core::twine& destination,
                    const archive_options_t& options, std::size_t kept_descriptors) {
  core::iostreams::file_source_t package(package_path);
  update_archive_reader reader =
      open_update_archive(core::iostreams::universal_source(package), options);
  // Made only once the signature is known to be good.
  if (const std::error_code ec = core::fs::create_directories(destination, true, 0770)) {
    core::throw_system_error(ec, "Failed to create directory " + destination);
  }
  core::unique_fd directory;
  if (const std::error_code ec =
          core::fs::open_directory(destination, directory, /*follow_link=*/true)) {
    core::throw_system_error(ec, "Failed to create directory " + destination);
  }
  unpack_entries(reader, directory.get(), destination.str(), kept_descriptors);
}

}  // namespace cli
