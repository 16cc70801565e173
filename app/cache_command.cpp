#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

#include <fmt/core.h>

#include "app/cloud/package_download.h"
#include "app/cloud/service_connection.h"
#include "app/cloud/service_settings.h"
#include "app/command_options.h"
#include "app/commands.h"
#include "core/http_session.h"
#include "core/interrupt.h"
#include "core/sigpipe_guard.h"

namespace cli {

namespace {

/// The proxy given by the cache command's options.
struct proxy_options {
  std::int32_t port = 0;
  std::string user_name;
  std::string password;
  std::string server;
};

std::optional<proxy_options> proxy_from(const command_options& options) {
  if (!options.proxy_server) return std::nullopt;
  if (!options.proxy_port) throw std::runtime_error("Proxy port number not specified.");
  return proxy_options{*options.proxy_port, options.proxy_user.value_or(""),
                       options.proxy_password.value_or(""), *options.proxy_server};
}

core::cloud_config cache_settings(const std::optional<proxy_options>& proxy) {
  core::cloud_config settings = cloud::cloud_config_from_environment();
  if (proxy) {
    settings.proxy_enabled = true;
    settings.proxy_server = proxy->server;
    settings.proxy_port = proxy->port;
    settings.proxy_username = proxy->user_name;
    settings.proxy_password = proxy->password;
  }
  return settings;
}

}  // namespace

int cmd_cache(int argc, char** argv, std::string_view version) {
  command_options options;
  if (!parse_command_line(command_kind::cache, argc, argv, options)) return 0;
  core::record_interrupting_signals();
  try {
    const core::cloud_config settings = cache_settings(proxy_from(options));
    const core::sigpipe_guard guard;
    core::http_session session;
    cloud::configure_session(settings, session, fmt::format("fennik {}", version),
                             "application/json");
    if (options.no_tracking) {
      fmt::print("Downloading package ...");
      // Shown while the download runs, not when the line ends.
      std::fflush(stdout);
    }
    cloud::fetch_latest_package(session, settings, options.stream, options.location, version,
                                options.no_tracking);
    if (options.no_tracking) fmt::print(" finished!\n");
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "Fatal error: {}\n", e.what());
    return 1;
  }
}

}  // namespace cli
