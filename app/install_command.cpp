#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "app/cloud/service_settings.h"
#include "app/command_options.h"
#include "app/commands.h"
#include "app/config/installation_config.h"
#include "app/config/installation_config_writer.h"
#include "app/fatal_error.h"
#include "app/install_location.h"
#include "app/installation_record.h"
#include "app/interruption.h"
#include "app/package/openssl_providers.h"
#include "app/package/package_keys.h"
#include "app/package/package_verifier.h"
#include "app/package/payload_digest.h"
#include "app/package/unpack.h"
#include "app/package_fetch.h"
#include "app/sync_setting.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/interrupt.h"
#include "core/iostreams/file.h"
#include "core/system_error.h"

namespace cli {

namespace {

// Messages without a line end are flushed so that they show while the step
// they announce runs.
void announce(const char* text) {
  fmt::print("{}", text);
  std::fflush(stdout);
}

/// The install's package file, with the digest that the package's
/// signature covers built on the download's worker as the file is written:
/// unpacking then reads the package once instead of twice.
class digested_download : public cloud::download_destination, cloud::package_observer {
 public:
  explicit digested_download(cloud::file_destination& file) : file_(file) {}

  cloud::download_target_t open(const cloud::update_info_t& release) override {
    cloud::download_target_t target = file_.open(release);
    size_ = release.update_size;
    version_ = release.version;
    artifact_hash_ = release.artifact_hash;
    digest_.emplace(size_);
    target.observer = this;
    return target;
  }
  void discard() override { file_.discard(); }
  void commit() override { file_.commit(); }

  /// The payload's digest, once the download returned.
  std::optional<payload_digest_t> payload() { return digest_ ? digest_->final() : std::nullopt; }
  /// The release's version and the SHA-256 the download was checked
  /// against, once it returned.
  [[nodiscard]] const std::string& version() const { return version_; }
  [[nodiscard]] const std::string& artifact_hash() const { return artifact_hash_; }

 private:
  void update(const char* data, std::size_t size) override { digest_->update(data, size); }
  void start_over() override { digest_.emplace(size_); }

  cloud::file_destination& file_;
  std::uint64_t size_ = 0;
  std::optional<payload_digest> digest_;
  std::string version_;
  std::string artifact_hash_;
};

/// Where the record goes when entries need amending; it then replaces the
/// one written while unpacking.
constexpr std::string_view amended_record_name = "record.amended";

/// Now, as RFC 3339 in UTC.
std::string utc_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

/// Unpacks `package` into the build directory with its record, and leaves
/// the record to be published.
unpacked_tree_t unpack_with_record(core::iostreams::file_source_t package,
                                   install_location& location,
                                   const archive_options_t& archive_options,
                                   const record_header_t& header, sync_mode syncs) {
  const std::string record_path = location.record_path();
  unpacked_tree_t unpacked;
  {
    record_writer draft(location.create_record_file(record_file_name()), record_path);
    unpack_record_t record{draft, header};
    unpacked = unpack_package(
        std::move(package), location.build_directory(), location.path(), archive_options,
        default_kept_descriptors, core::fs::tree_access::owner_only,
        syncs == sync_mode::sync ? writeback::started_early : writeback::left_to_system, &record);
    draft.flush();
  }
  if (!unpacked.amendments.empty()) {
    {
      record_reader draft(location.open_record_file(record_file_name()), record_path);
      record_writer amended(location.create_record_file(amended_record_name), record_path);
      amend_record(draft, amended, location.build_directory(), unpacked.amendments);
      amended.flush();
    }
    location.remove_record_file(record_file_name());
    location.finish_record(amended_record_name);
  } else {
    location.finish_record(record_file_name());
  }
  return unpacked;
}

/// One line on standard error for what a killed run had left and this one
/// removed; standard output stays as it is.
void report_removed_leftovers(const install_location& location) {
  const std::vector<std::string>& removed = location.removed_leftovers();
  if (removed.empty()) return;
  std::string names;
  for (const std::string& name : removed) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  fmt::print(stderr, "Removed what an interrupted installation left behind: {}\n", names);
}

bool is_existing_file(const boost::optional<std::string>& path) {
  return path && !core::fs::access(*path, core::fs::access_mode::exist);
}

void install(const command_options& options, std::string_view version,
             std::unique_ptr<install_location>& location) {
  // Read before anything is made: a setting it refuses leaves nothing.
  core::cloud_config settings = cloud::cloud_config_from_environment();
  const sync_mode syncs = sync_mode_from_environment();
  const openssl_providers providers;
  location = std::make_unique<install_location>(options.location);
  report_removed_leftovers(*location);
  const std::string_view install_path = location->path();
  // Everything is built below the private build directory, through its
  // descriptor, and published whole at the end.
  const core::fs::directory_handle& root = location->build_directory();
  const core::fs::directory_handle& work_directory = location->work_directory();
  throw_if_interrupted();

  write_installation_config(root, install_path,
                            {options.stream, options.proxy_server, options.proxy_port,
                             options.proxy_user, options.proxy_password, options.offline_server});
  const installation_config config = read_installation_config(root, config_file_path(install_path));
  // The proxy as read back from the file just written.
  use_proxy(settings, config.proxy);
  throw_if_interrupted();

  // A cache file that exists is the package; the service is not contacted.
  const bool from_cache = is_existing_file(options.from_cache);
  record_header_t header;
  header.installed_at = utc_now();
  header.fennik_version = version;
  const auto downloaded_package_path = package_file_path(install_path);
  const std::string downloaded_package(core::as_string_view(downloaded_package_path));
  core::unique_fd downloaded;
  std::optional<payload_digest_t> downloaded_digest;
  if (!from_cache) {
    cloud::file_destination destination(work_directory, std::string(package_file_name()),
                                        downloaded_package);
    digested_download digested(destination);
    download_latest_package(options, settings, digested, version);
    downloaded = destination.take_file();
    downloaded_digest = digested.payload();
    header.version = digested.version();
    if (options.stream) header.stream = *options.stream;
    header.package_sha256 = digested.artifact_hash();
  }
  throw_if_interrupted();

  const archive_options_t archive_options{package_key(), make_package_verifier(),
                                          downloaded_digest};
  announce("Unpacking package ...");
  unpacked_tree_t unpacked;
  {
    // The downloaded package is read back through the file it was written
    // to, never through its name.
    core::iostreams::file_source_t package =
        from_cache ? core::iostreams::file_source_t(*options.from_cache)
                   : core::iostreams::file_source_t(std::move(downloaded));
    unpacked = unpack_with_record(std::move(package), *location, archive_options, header, syncs);
  }
  throw_if_interrupted();
  if (!from_cache) {
    // Unpacked: the package is of no more use, and is not published.
    (void)work_directory.remove(package_file_name(), core::fs::entry_kind::file);
  }
  location->publish(unpacked.directories, syncs);
  fmt::print(" finished!\n");
}

}  // namespace

int cmd_install(int argc, char** argv, std::string_view version) {
  if (!set_aside_memory_for_failure()) {
    print_fatal_error(std::bad_alloc().what());
    return 1;
  }
  command_options options;
  if (!parse_command_line(command_kind::install, argc, argv, options)) return 0;
  std::unique_ptr<install_location> location;
  try {
    watch_for_interruptions();
    install(options, version, location);
    return 0;
  } catch (const std::exception& e) {
    print_fatal_error(e.what());
    if (location) location->rollback();
    return 1;
  }
}

}  // namespace cli
