#include "app/cloud/service_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr const char* variables[] = {"FENNIK_SERVICE_URL", "FENNIK_DOWNLOAD_URL",
                                     "FENNIK_SERVICE_USER", "FENNIK_SERVICE_PASSWORD",
                                     "FENNIK_CA_BUNDLE"};

/// Sets exactly the given variables of fennik's settings for one test.
class environment {
 public:
  explicit environment(const std::map<std::string, std::string>& values) {
    for (const char* name : variables) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~environment() {
    for (const char* name : variables) ::unsetenv(name);
  }
};

TEST(cloud_config_from_environment, defaults_to_the_vendor_service_and_no_account) {
  const environment env({});
  const core::cloud_config settings = cli::cloud::cloud_config_from_environment();
  EXPECT_EQ(settings.service_url, "https://updates.corvane.example/");
  EXPECT_EQ(settings.server_uri, "https://updates.corvane.example/");
  EXPECT_EQ(settings.user, "");
  EXPECT_EQ(settings.password, "");
  EXPECT_EQ(settings.connect_timeout, 60);
  EXPECT_FALSE(settings.has_option(core::cloud_config::custom_ca));
  EXPECT_FALSE(settings.proxy_enabled);
}

TEST(cloud_config_from_environment, takes_each_setting_from_its_variable) {
  const environment env({{"FENNIK_SERVICE_URL", "https://mirror.example/updates/"},
                         {"FENNIK_SERVICE_USER", "operator"},
                         {"FENNIK_SERVICE_PASSWORD", "s3cret"},
                         {"FENNIK_CA_BUNDLE", "/etc/fennik/ca.pem"}});
  core::cloud_config settings = cli::cloud::cloud_config_from_environment();
  EXPECT_EQ(settings.service_url, "https://mirror.example/updates/");
  // The downloads follow the service unless told otherwise.
  EXPECT_EQ(settings.server_uri, "https://mirror.example/updates/");
  EXPECT_EQ(settings.user, "operator");
  EXPECT_EQ(settings.password, "s3cret");
  EXPECT_EQ(settings.ca_bundle_path, "/etc/fennik/ca.pem");
  EXPECT_TRUE(settings.has_option(core::cloud_config::custom_ca));

  ::setenv("FENNIK_DOWNLOAD_URL", "downloads.example", 1);
  settings = cli::cloud::cloud_config_from_environment();
  EXPECT_EQ(settings.server_uri, "downloads.example");
}

TEST(cloud_config_from_environment, treats_empty_variables_as_unset) {
  const environment env(
      {{"FENNIK_SERVICE_URL", ""}, {"FENNIK_DOWNLOAD_URL", ""}, {"FENNIK_CA_BUNDLE", ""}});
  const core::cloud_config settings = cli::cloud::cloud_config_from_environment();
  EXPECT_EQ(settings.service_url, "https://updates.corvane.example/");
  EXPECT_EQ(settings.server_uri, "https://updates.corvane.example/");
  EXPECT_FALSE(settings.has_option(core::cloud_config::custom_ca));
}

}  // namespace
