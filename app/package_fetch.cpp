#include "app/package_fetch.h"

#include <cstdio>

#include <fmt/core.h>

#include "app/cloud/package_download.h"
#include "app/cloud/retry_policy.h"
#include "app/cloud/service_connection.h"
#include "app/cloud/service_settings.h"
#include "core/http_session.h"
#include "core/sigpipe_guard.h"

namespace cli {

namespace {

// Shown while the download runs, not only when the line ends.
void announce_download() {
  fmt::print("Downloading package ...");
  std::fflush(stdout);
}

}  // namespace

void use_proxy(core::cloud_config& settings, const std::optional<proxy_settings>& proxy) {
  if (!proxy) return;
  settings.proxy_enabled = true;
  settings.proxy_server = proxy->server;
  settings.proxy_port = proxy->port;
  settings.proxy_username = proxy->username;
  settings.proxy_password = proxy->password;
}

void download_latest_package(const command_options& options, const core::cloud_config& settings,
                             cloud::download_destination& destination, std::string_view version) {
  const core::sigpipe_guard guard;
  core::http_session session;
  cloud::configure_session(settings, session, fmt::format("fennik {}", version),
                           "application/json");
  cloud::retry_hooks_t hooks;
  if (options.no_tracking) {
    announce_download();
    // The retry line on standard error gets a line of its own on a
    // terminal; the bar ends its own line.
    hooks.before_wait = [] {
      fmt::print("\n");
      std::fflush(stdout);
    };
    hooks.after_wait = &announce_download;
  }
  cloud::transfer_retries retries(settings.retries, settings.max_time, cloud::system_retry_clock(),
                                  std::move(hooks));
  cloud::fetch_latest_package(session, settings, options.stream, destination, version,
                              options.no_tracking, retries);
  if (options.no_tracking) fmt::print(" finished!\n");
}

}  // namespace cli
