// The download step that the install and cache commands share: the run's
// service settings with the command's proxy, and the newest package fetched
// into a file, announced on one line when no progress bar is shown.
#pragma once

#include <optional>
#include <string_view>

#include "app/command_options.h"
#include "app/config/installation_config.h"
#include "core/cloud_config.h"
#include "core/iostreams/file.h"
#include "core/twine.h"

namespace cli {

/// The settings from the environment, with `proxy` enabled when given.
core::cloud_config settings_with_proxy(const std::optional<proxy_settings>& proxy);

/// Fetches the newest package of `options.stream` into `target` through a
/// session prepared from `settings`, as cloud::fetch_latest_package says
/// (and throws); with --no-tracking "Downloading package ... finished!"
/// stands in for the progress bar.
void download_latest_package(const command_options& options, const core::cloud_config& settings,
                             const core::twine& target, std::string_view version);
/// As above, into the open file `file`, which messages name `target`.
void download_latest_package(const command_options& options, const core::cloud_config& settings,
                             core::iostreams::file_sink_t file, const core::twine& target,
                             std::string_view version);

}  // namespace cli
