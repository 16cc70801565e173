#include "app/cloud/package_download.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fmt/core.h>

#include "app/cloud/download_sink.h"
#include "app/cloud/download_worker.h"
#include "app/cloud/service_connection.h"
#include "app/cloud/service_settings.h"
#include "app/interruption.h"
#include "app/terminal/progress_bar.h"
#include "core/fs.h"
#include "core/small_vector.h"
#include "core/system_error.h"

namespace cli::cloud {

namespace {

// A larger receive buffer means fewer, larger blocks for the sink.
constexpr long receive_buffer_size = 512 * 1024;

void create_parent_directories(const std::string& target) {
  core::small_vector<char, 256> parent;
  core::twine(target).to_vector(parent);
  core::fs::path::remove_filename(parent);
  if (parent.empty()) return;
  if (const std::error_code ec = core::fs::create_directories(parent, true, 0770)) {
    core::throw_system_error(ec, "Failed to create directory " + core::twine(parent));
  }
}

/// Hides the terminal cursor while the bar is drawn and shows it again on
/// every way out.
class hidden_cursor {
 public:
  explicit hidden_cursor(bool active) : active_(active) {
    if (active_) write("\x1b[?25l");
  }
  ~hidden_cursor() {
    if (active_) write("\x1b[?25h");
  }
  hidden_cursor(const hidden_cursor&) = delete;
  hidden_cursor& operator=(const hidden_cursor&) = delete;

 private:
  static void write(const char* code) {
    std::fputs(code, stdout);
    std::fflush(stdout);
  }
  bool active_;
};

/// The bar and the state of its transfer callback.
struct download_progress {
  explicit download_progress(const update_info_t& release)
      : bar("Downloading ", 50, true, true, {terminal::text_attribute::bold}),
        callback(bar, timer, completions, release.update_size) {}

  /// Draws the final state unless the transfer's completion was drawn.
  void complete(bool succeeded) {
    if (completions != 0) return;
    if (succeeded) {
      bar.set_value(100);
    } else {
      bar.finished = true;
    }
    bar.render();
  }

  terminal::progress_bar bar;
  terminal::progress_timer_t timer;
  int completions = 0;
  terminal::transfer_progress callback;
};

/// Removes the download's callbacks from the session, which outlives them.
class installed_callbacks {
 public:
  explicit installed_callbacks(core::http_session& session) : session_(session) {}
  ~installed_callbacks() {
    session_.set_write_callback({});
    session_.set_progress_callback({});
  }
  installed_callbacks(const installed_callbacks&) = delete;
  installed_callbacks& operator=(const installed_callbacks&) = delete;

 private:
  core::http_session& session_;
};

std::string download_url(const core::cloud_config& settings) {
  return service_base_url(settings) + "api/qup/cli/update/v1/download/linux";
}

}  // namespace

void download(core::http_session& session, const core::cloud_config& settings,
              const boost::optional<std::string>& stream, const core::twine& target,
              const update_info_t& release, const update_options_t& options) {
  const std::string path = target.str();
  create_parent_directories(path);
  download_sink sink(path);
  // Hashes and writes while the transfer goes on; declared after the sink,
  // so that it is stopped and joined before the sink closes the file.
  download_worker worker(sink);

  const hidden_cursor cursor(!options.no_progress);
  // Timing starts now: the bar's timer is read when it is created.
  std::unique_ptr<download_progress> progress;
  if (!options.no_progress) progress = std::make_unique<download_progress>(release);

  const installed_callbacks callbacks(session);
  if (progress) session.set_progress_callback(std::ref(progress->callback));
  bool write_failed = false;
  session.set_write_callback([&](const char* data, std::size_t size) {
    if (worker.append(data, size)) return true;
    write_failed = true;
    return false;
  });
  session.set_receive_buffer_size(receive_buffer_size);
  session.set_url(download_url(settings));
  session.set_parameters(stream ? core::http_parameters{{"stream", *stream}}
                                : core::http_parameters{});

  const core::http_response_t response = session.get();
  // The file keeps whatever arrived, also after a failure.
  const bool handed_over = worker.finish();
  const bool written = sink.finish() && handed_over && !write_failed;
  const bool transferred = response.error == core::http_error::ok;
  // The bar's line is ended before any message follows it.
  if (progress) progress->complete(transferred && response.status_code == 200);

  if (!transferred) throw_if_interrupted();
  if (!written) {
    throw std::runtime_error(fmt::format("downloader failed to write to local file {}", path));
  }
  throw_if_transport_failed(response);
  throw_unless_ok(response);
  if (sink.hex_digest() != release.artifact_hash) {
    throw std::runtime_error("downloaded file hash mismatch");
  }
}

void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream, const core::twine& target,
                          std::string_view version, bool no_tracking) {
  release_query query;
  query.stream = stream;
  query.product = "fennik";
  query.version = std::string(version);
  query.service_url = settings.service_url.empty() ? std::string(default_service_url)
                                                   : settings.service_url;
  const update_info_t release = query_latest_release(session, query);
  update_options_t options;
  options.no_progress = no_tracking;
  download(session, settings, stream, target, release, options);
}

}  // namespace cli::cloud
