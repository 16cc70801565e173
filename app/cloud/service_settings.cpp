#include "app/cloud/service_settings.h"

#include <cstdlib>
#include <string>

namespace cli::cloud {

namespace {

std::string environment_value(const char* name, std::string_view fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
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
  return settings;
}

}  // namespace cli::cloud
