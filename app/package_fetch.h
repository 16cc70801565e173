// The download step that the install and cache commands share: the command's
// proxy in the run's service settings, and the newest package fetched into a
// file, announced on one line when no progress bar is shown.
#pragma once

#include <optional>
#include <string_view>

#include "app/cloud/package_download.h"
#include "app/command_options.h"
#include "app/config/installation_config.h"
#include "core/cloud_config.h"

namespace cli {

/// Enables `proxy` in `settings` when given.
void use_proxy(core::cloud_config& settings, const std::optional<proxy_settings>& proxy);

/// Fetches the newest package of `options.stream` into `destination` through a
/// session prepared from `settings`, as cloud::fetch_latest_package says
/// (and throws), with the settings' retries and time limit; with
/// --no-tracking "Downloading package ... finished!" stands in for the
/// progress bar (a retry ends that line first and announces the download
/// again after its wait).
void download_latest_package(const command_options& options, const core::cloud_config& settings,
                             cloud::download_destination& destination, std::string_view version);

}  // namespace cli
