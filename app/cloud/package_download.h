// Fetching the newest package: the release query, then the download of its
// package into a file with a progress bar, checked against the release's
// SHA-256 digest.
//
// Every failure throws (see download below). The file is left in place on
// every failure after it was created, partial or rejected: removing it is
// the caller's business.
#pragma once

#include <string>
#include <string_view>

#include <boost/optional.hpp>

#include "app/cloud/release_query.h"
#include "core/cloud_config.h"
#include "core/http_session.h"
#include "core/iostreams/file.h"
#include "core/twine.h"

namespace cli::cloud {

/// How the download shows itself.
struct update_options_t {
  /// No progress bar and no cursor codes on standard output.
  bool no_progress = false;
};

/// Downloads the package of `release` (and `stream`, when given) from the
/// settings' download base into `target`, creating its missing parent
/// directories (0770) and the file (0644), or emptying it. Throws:
/// - std::system_error "Failed to create directory {parent}: ..." or the
///   file sink's error when the target cannot be created;
/// - "downloader failed to write to local file {target}" when writing fails;
/// - interrupted_error when an interrupting signal stopped the transfer;
/// - the connection and status messages of service_connection.h;
/// - "downloaded file hash mismatch" when the file's SHA-256 is not the
///   release's artifact_hash (lowercase hex, compared exactly).
void download(core::http_session& session, const core::cloud_config& settings,
              const boost::optional<std::string>& stream, const core::twine& target,
              const update_info_t& release, const update_options_t& options);

/// As above, into the open file `file`, which messages name `target`.
void download(core::http_session& session, const core::cloud_config& settings,
              const boost::optional<std::string>& stream, core::iostreams::file_sink_t file,
              const core::twine& target, const update_info_t& release,
              const update_options_t& options);

/// Asks the settings' service_url (the vendor's service when empty) for the
/// newest release of product "fennik" at `version` and downloads its
/// package into `target`; a progress bar is shown unless `no_tracking`. The
/// session must be prepared by configure_session.
void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream, const core::twine& target,
                          std::string_view version, bool no_tracking);
/// As above, into the open file `file`, which messages name `target`.
void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream,
                          core::iostreams::file_sink_t file, const core::twine& target,
                          std::string_view version, bool no_tracking);

}  // namespace cli::cloud
