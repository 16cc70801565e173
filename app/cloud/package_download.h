// Fetching the newest package: the release query, then the download of its
// package into a file with a progress bar, checked against the release's
// SHA-256 digest. Both requests are tried again as the run's
// transfer_retries allow (retry_policy.h); a download that was cut goes on
// from where its file ends, with a Range request, into the same file.
//
// Every failure throws (see download below). Only the answer's package body
// (200, or 206 for a resumed download) reaches the file, and it is drawn as
// progress; any other body is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/optional.hpp>

#include "app/cloud/download_worker.h"
#include "app/cloud/release_query.h"
#include "app/cloud/retry_policy.h"
#include "core/cloud_config.h"
#include "core/directory_handle.h"
#include "core/http_session.h"
#include "core/unique_fd.h"

namespace cli::cloud {

/// How the download shows itself.
struct update_options_t {
  /// No progress bar and no cursor codes on standard output.
  bool no_progress = false;
};

/// Sees the package's bytes as the file receives them, in order from the
/// first byte.
class package_observer {
 public:
  virtual ~package_observer() = default;
  /// The next bytes, on the download's worker thread; must not throw.
  virtual void update(const char* data, std::size_t size) = 0;
  /// The file starts over from its first byte: what was seen is forgotten.
  /// Called on the download's thread while the worker holds no byte.
  virtual void start_over() = 0;
};

/// The open file that a download writes into.
struct download_target_t {
  int fd = -1;       ///< open for reading and writing; owned by the destination
  std::string name;  ///< the file as messages name it
  /// The file holds the start of this release's package: it is digested
  /// and only the rest is asked for.
  bool resume = false;
  /// The destination has the file reach its storage before committing it:
  /// it is written past the page cache where the file system allows it,
  /// else writing it back starts while the transfer runs.
  bool durable = false;
  /// Sees the package's bytes (not owned; may be null); only a file that
  /// did not hold bytes of an earlier run is observed. What it keeps may be
  /// read once the download returned.
  package_observer* observer = nullptr;
};

/// Where a download puts the package. Throws what it must.
class download_destination {
 public:
  virtual ~download_destination() = default;
  /// The file for `release`, once the release is known.
  virtual download_target_t open(const update_info_t& release) = 0;
  /// The file's bytes cannot be the package (a write failed, the body ran
  /// past its announced size, or the digest differed): they are of no use
  /// to a later run.
  virtual void discard() = 0;
  /// The file holds the whole package and its digest matched.
  virtual void commit() = 0;
};

/// The new file `name` below an open directory, created exclusively
/// (0644 & ~umask, never through a link), left in place whatever happens
/// and kept open after the commit for take_file.
class file_destination : public download_destination {
 public:
  /// `directory` is not owned and must stay open until open(); `path`
  /// names the file in messages.
  file_destination(const core::fs::directory_handle& directory, std::string name, std::string path);

  /// Throws std::system_error "{path}: ...".
  download_target_t open(const update_info_t& release) override;
  void discard() override {}
  void commit() override {}
  /// The open file, once committed; its owner is the caller.
  core::unique_fd take_file() { return std::move(file_); }

 private:
  std::string path_;
  const core::fs::directory_handle& directory_;
  std::string name_;
  core::unique_fd file_;
};

/// Downloads the package of `release` (and `stream`, when given) from the
/// settings' download base into `destination`, as often as `retries`
/// allows (a retry that kept at least 1 MiB more, or the rest of the
/// release's update_size, uses up none). A resumed target, and every
/// attempt after a cut, asks for the rest only (the digests go on from the
/// file's end); a 200 answer to that starts the file over, and a 206 of
/// another range empties it and asks again at once for the whole package.
/// Throws:
/// - what the destination throws;
/// - "downloader failed to write to local file {target}" when writing fails;
/// - "download exceeds the announced size of {n} bytes" as soon as the
///   body runs past its Content-Length or, without one, past the release's
///   update_size; and, with n the update_size, before anything is written
///   when the answer announces more than that (a Content-Length that ends
///   past it from where the file resumes, or a Content-Range that does);
///   "download exceeds the largest possible size of 9223372036854775807
///   bytes" for such an answer to a release of unknown size;
/// - "the service answered with another range than was asked for" for a
///   206 to a request for the whole package;
/// - interrupted_error when an interrupting signal stopped the transfer;
/// - the connection and status messages of service_connection.h, and what
///   transfer_retries::run throws;
/// - "downloaded file hash mismatch" when the file's SHA-256 is not the
///   release's artifact_hash (lowercase hex, compared exactly).
void download(core::http_session& session, const core::cloud_config& settings,
              const boost::optional<std::string>& stream, download_destination& destination,
              const update_info_t& release, const update_options_t& options,
              transfer_retries& retries);

/// Asks the settings' service_url (the vendor's service when empty) for the
/// newest release of product "fennik" at `version` and downloads its
/// package into `destination`; a progress bar is shown unless
/// `no_tracking`. Both requests are tried again as `retries` allows. The
/// session must be prepared by configure_session.
void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream,
                          download_destination& destination, std::string_view version,
                          bool no_tracking, transfer_retries& retries);

}  // namespace cli::cloud
