/*
 * Checks how cloud_config_from_environment turns the FENNIK_ variables into a cloud_config:
 * defaults, given values, empty values, number ranges and the messages for refused numbers. The
 * environment belongs to the whole process, so each test first creates an environment object,
 * which clears the known variables and sets its own, and keeps it alive while the settings are
 * read.
 */
#include "app/cloud/service_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// The variables cleared around each test. One that the code reads but this list lacks would let a
// value from the calling shell change the results.
constexpr const char* variables[] = {
    "FENNIK_SERVICE_URL", "FENNIK_DOWNLOAD_URL", "FENNIK_SERVICE_USER", "FENNIK_SERVICE_PASSWORD",
    "FENNIK_CA_BUNDLE",   "FENNIK_RETRIES",      "FENNIK_MAX_TIME"};

/// Sets exactly the given variables of fennik's settings for one test.
class environment {
 public:
  explicit environment(const std::map<std::string, std::string>& values) {
    // Clearing comes before setting, so a variable not named in the map is surely unset.
    for (const char* name : variables) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Unsets the variables instead of restoring earlier values. This also removes one that a test
  // set by itself, such as FENNIK_DOWNLOAD_URL.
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
  EXPECT_EQ(settings.retries, 3u);
  EXPECT_EQ(settings.max_time, 0u);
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
  // Naming a bundle is enough to switch custom_ca on; there is no separate variable for it.
  EXPECT_TRUE(settings.has_option(core::cloud_config::custom_ca));

  ::setenv("FENNIK_DOWNLOAD_URL", "downloads.example", 1);
  // The settings are a snapshot, so the changed variable shows only after another read.
  settings = cli::cloud::cloud_config_from_environment();
  // The address is kept as given; no scheme or slash is added at this stage.
  EXPECT_EQ(settings.server_uri, "downloads.example");
}

// An empty CA bundle matters most here: it must not switch custom_ca on with no file to go with
// it.
TEST(cloud_config_from_environment, treats_empty_variables_as_unset) {
  const environment env(
      {{"FENNIK_SERVICE_URL", ""}, {"FENNIK_DOWNLOAD_URL", ""}, {"FENNIK_CA_BUNDLE", ""}});
  const core::cloud_config settings = cli::cloud::cloud_config_from_environment();
  EXPECT_EQ(settings.service_url, "https://updates.corvane.example/");
  EXPECT_EQ(settings.server_uri, "https://updates.corvane.example/");
  EXPECT_FALSE(settings.has_option(core::cloud_config::custom_ca));
}

// Covers both ends of each range. Leading zeros do not mean octal or an error: "007" is 7. Empty
// values give the defaults, 3 retries and a time limit of 0.
TEST(cloud_config_from_environment, reads_the_retries_and_the_time_limit) {
  const struct {
    const char* retries;
    const char* max_time;
    unsigned expected_retries;
    std::uint32_t expected_max_time;
  } cases[] = {
      {"0", "0", 0, 0},     {"1", "1", 1, 1}, {"100", "31536000", 100, 31536000},
      {"007", "60", 7, 60}, {"", "", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retries << " " << c.max_time);
    // Built anew for each row, so no value survives into the next one.
    const environment env({{"FENNIK_RETRIES", c.retries}, {"FENNIK_MAX_TIME", c.max_time}});
    const core::cloud_config settings = cli::cloud::cloud_config_from_environment();
    EXPECT_EQ(settings.retries, c.expected_retries);
    EXPECT_EQ(settings.max_time, c.expected_max_time);
  }
}

// The digits must stand alone: signs, blanks, fractions and units are refused. 101 and 31536001
// are one past their limits. 18446744073709551616 is 2 to the 64th, which unchecked 64-bit
// arithmetic would wrap to an acceptable 0.
TEST(cloud_config_from_environment, refuses_other_values_without_showing_them) {
  const std::string retries = "The value of FENNIK_RETRIES is not a whole number from 0 to 100";
  const std::string max_time =
      "The value of FENNIK_MAX_TIME is not a whole number of seconds from 0 to 31536000";
  const struct {
    const char* variable;
    const char* value;
    // Refers to the two strings above, which outlive the table.
    const std::string& expected;
  } cases[] = {
      {"FENNIK_RETRIES", "101", retries},
      {"FENNIK_RETRIES", "-1", retries},
      {"FENNIK_RETRIES", "+1", retries},
      {"FENNIK_RETRIES", " 3", retries},
      {"FENNIK_RETRIES", "3 ", retries},
      {"FENNIK_RETRIES", "three", retries},
      {"FENNIK_RETRIES", "1.5", retries},
      {"FENNIK_RETRIES", "18446744073709551616", retries},
      {"FENNIK_MAX_TIME", "31536001", max_time},
      {"FENNIK_MAX_TIME", "10s", max_time},
      {"FENNIK_MAX_TIME", "-5", max_time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << "=" << c.value);
    const environment env(std::map<std::string, std::string>{{c.variable, c.value}});
    // Stays empty when nothing is thrown, so a wrongly accepted value fails the comparison below.
    std::string message;
    try {
      cli::cloud::cloud_config_from_environment();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.expected);
  }
}

}  // namespace
