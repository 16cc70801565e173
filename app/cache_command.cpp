/*
 * Runs the cache command: environment and parsed options become a sync mode, a proxy and cloud
 * settings, which go with the destination file to download_latest_package. Standard exceptions
 * from the try block are printed and give exit code 1, while a false parse_command_line ends with
 * 0.
 */
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/core.h>

#include "app/cache_file.h"
#include "app/cloud/service_settings.h"
#include "app/command_options.h"
#include "app/commands.h"
#include "app/config/installation_config.h"
#include "app/fatal_error.h"
#include "app/interruption.h"
#include "app/package_fetch.h"
#include "app/sync_setting.h"

namespace cli {

namespace {

/// The proxy given by the cache command's options.
std::optional<proxy_settings> proxy_from(const command_options& options) {
  // Without a server, a given port, user or password is ignored; a server without a port throws,
  // so this must be called inside cmd_cache's try block.
  if (!options.proxy_server) return std::nullopt;
  if (!options.proxy_port) throw std::runtime_error("Proxy port number not specified.");
  return proxy_settings{*options.proxy_port, options.proxy_user.value_or(""),
                        options.proxy_password.value_or(""), *options.proxy_server};
}

}  // namespace

int cmd_cache(int argc, char** argv, std::string_view version) {
  if (!set_aside_memory_for_failure()) {
    print_fatal_error(std::bad_alloc().what());
    return 1;
  }
  command_options options;
  if (!parse_command_line(command_kind::cache, argc, argv, options)) return 0;
  try {
    const sync_mode syncs = sync_mode_from_environment();
    watch_for_interruptions();
    const std::optional<proxy_settings> proxy = proxy_from(options);
    core::cloud_config settings = cloud::cloud_config_from_environment();
    use_proxy(settings, proxy);
    // Destroyed during unwinding when the download throws, so an empty partial is gone before the
    // message is printed.
    cache_file target(options.location, syncs);
    download_latest_package(options, settings, target, version);
    return 0;
  } catch (const std::exception& e) {
    print_fatal_error(e.what());
    return 1;
  }
}

}  // namespace cli
