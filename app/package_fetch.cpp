#include "app/package_fetch.h"

#include <cstdio>

#include <fmt/core.h>

#include "app/cloud/package_download.h"
#include "app/cloud/service_connection.h"
#include "app/cloud/service_settings.h"
#include "core/http_session.h"
#include "core/sigpipe_guard.h"

namespace cli {

core::cloud_config settings_with_proxy(const std::optional<proxy_settings>& proxy) {
  core::cloud_config settings = cloud::cloud_config_from_environment();
  if (proxy) {
    settings.proxy_enabled = true;
    settings.proxy_server = proxy->server;
    settings.proxy_port = proxy->port;
    settings.proxy_username = proxy->username;
    settings.proxy_password = proxy->password;
  }
  return settings;
}

void download_latest_package(const command_options& options, const core::cloud_config& settings,
                             cloud::download_destination& destination, std::string_view version) {
  const core::sigpipe_guard guard;
  core::http_session session;
  cloud::configure_session(settings, session, fmt::format("fennik {}", version),
                           "application/json");
  if (options.no_tracking) {
    fmt::print("Downloading package ...");
    // Shown while the download runs, not when the line ends.
    std::fflush(stdout);
  }
  cloud::fetch_latest_package(session, settings, options.stream, destination, version,
                              options.no_tracking);
  if (options.no_tracking) fmt::print(" finished!\n");
}

}  // namespace cli
