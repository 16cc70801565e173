// The update-service settings that a run takes from its environment:
//   FENNIK_SERVICE_URL       base of the release query (default below)
//   FENNIK_DOWNLOAD_URL      base of the package download (default: the
//                            release query's base)
//   FENNIK_SERVICE_USER      account user name (default empty)
//   FENNIK_SERVICE_PASSWORD  account password (default empty)
//   FENNIK_CA_BUNDLE         trusted CAs; unset, the system's CAs are used
// A variable that is set but empty counts as unset.
#pragma once

#include <string_view>

#include "core/cloud_config.h"

namespace cli::cloud {

/// The vendor's update service.
inline constexpr std::string_view default_service_url = "https://updates.corvane.example/";

/// Where operators of a deprecated version are sent.
inline constexpr std::string_view support_address = "support@corvane.example";

/// A cloud_config with the account, addresses, CA bundle and the 60 s
/// connect time-out from the environment; the proxy is disabled.
core::cloud_config cloud_config_from_environment();

}  // namespace cli::cloud
