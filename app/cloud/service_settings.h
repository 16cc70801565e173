// The update-service settings that a run takes from its environment:
//   FENNIK_SERVICE_URL       base of the release query (default below)
//   FENNIK_DOWNLOAD_URL      base of the package download (default: the
//                            release query's base)
//   FENNIK_SERVICE_USER      account user name (default empty)
//   FENNIK_SERVICE_PASSWORD  account password (default empty)
//   FENNIK_CA_BUNDLE         trusted CAs; unset, the system's CAs are used
//   FENNIK_RETRIES           retries of a request (default 3, 0 to 100)
//   FENNIK_MAX_TIME          seconds for all transfers and waits (default
//                            none; 0 to 31536000, 0 is none)
// A variable that is set but empty counts as unset. FENNIK_PROXY_PASSWORD,
// the stand-in for --proxy-password, is read with the options
// (app/command_options.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/cloud_config.h"

namespace cli::cloud {

/// The vendor's update service.
inline constexpr std::string_view default_service_url = "https://updates.corvane.example/";

/// Where operators of a deprecated version are sent.
inline constexpr std::string_view support_address = "support@corvane.example";

/// Most retries FENNIK_RETRIES may ask for.
inline constexpr unsigned max_retries = 100;
/// Longest FENNIK_MAX_TIME, in seconds: a year.
inline constexpr std::uint32_t longest_max_time = 31'536'000;

/// A cloud_config with the account, addresses, CA bundle, retries, time
/// limit and the 60 s connect time-out from the environment; the proxy is
/// disabled. Throws std::runtime_error "The value of FENNIK_RETRIES is not
/// a whole number from 0 to 100" (FENNIK_MAX_TIME: "... is not a whole
/// number of seconds from 0 to 31536000"), never showing the value.
core::cloud_config cloud_config_from_environment();

}  // namespace cli::cloud
