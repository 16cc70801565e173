#include "app/cloud/service_settings.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace cli::cloud {

namespace {

std::string environment_value(const char* name, std::string_view fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
}

/// The decimal value of `name` from 0 to `most`, `fallback` when unset;
/// throws `refusal` for anything else.
std::uint64_t environment_number(const char* name, std::uint64_t fallback, std::uint64_t most,
                                 const char* refusal) {
  const std::string text = environment_value(name);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > most) {
    throw std::runtime_error(refusal);
  }
  return value;
}

}  // namespace

core::cloud_config cloud_config_from_environment() {
  core::cloud_config settings;
  settings.connect_timeout = 60;
  settings.service_url = environment_value("FENNIK_SERVICE_URL", default_service_url);
  settings.server_uri = environment_value("FENNIK_DOWNLOAD_URL", settings.service_url);
  settings.user = environment_value("FENNIK_SERVICE_USER");
  settings.password = environment_value("FENNIK_SERVICE_PASSWORD");
  settings.ca_bundle_path = environment_value("FENNIK_CA_BUNDLE");
  if (!settings.ca_bundle_path.empty()) settings.options |= core::cloud_config::custom_ca;
  settings.retries = static_cast<unsigned>(
      environment_number("FENNIK_RETRIES", 3, max_retries,
                         "The value of FENNIK_RETRIES is not a whole number from 0 to 100"));
  settings.max_time = static_cast<std::uint32_t>(environment_number(
      "FENNIK_MAX_TIME", 0, longest_max_time,
      "The value of FENNIK_MAX_TIME is not a whole number of seconds from 0 to 31536000"));
  return settings;
}

}  // namespace cli::cloud
