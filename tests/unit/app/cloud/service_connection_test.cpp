/*
 * Tests how cloud settings are turned into addresses and a configured HTTP session, and how that
 * session behaves against a real peer. The first tests need no server: they check the service and
 * proxy addresses, the refusal of plain http and the handling of statuses. The fixture then starts
 * a local update service with its own CA, sends requests through configure_session and
 * service_get, and looks at both the result and the requests that the service recorded. Stalled
 * transfers and a mute proxy run in real time, so their limits are kept to a few seconds.
 */
#include "app/cloud/service_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/test_support.h"
#include "support/update_service.h"

namespace {

using test_support::failure_text;

using cli::cloud::proxy_url;
using cli::cloud::service_base_url;

// Text is added only where it is missing, and nothing is trimmed or corrected. "https:/svc" has
// one slash too few to count as having a scheme, so it gets another in front; "/" already ends in
// a slash and gains only the scheme; blanks stay where they are.
TEST(service_base_url, adds_a_missing_scheme_and_final_slash) {
  const struct {
    const char* server_uri;
    const char* expected;
  } cases[] = {
      {"svc", "https://svc/"},
      {"https://svc/", "https://svc/"},
      {"htt", "https://htt/"},
      // Only "https://" and "http://" are schemes: the rest is a host name.
      {"httpupdates.example.com", "https://httpupdates.example.com/"},
      {"https:/svc", "https://https:/svc/"},
      // The scheme test is case-sensitive.
      {"HTTP://svc", "https://HTTP://svc/"},
      {"/", "https:///"},
      {" svc ", "https:// svc /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_uri);
    core::cloud_config settings;
    settings.server_uri = c.server_uri;
    EXPECT_EQ(service_base_url(settings), c.expected);
  }
  EXPECT_EQ(failure_text([] { service_base_url(core::cloud_config{}); }), "Empty server URI");
}

TEST(service_base_url, refuses_plain_http) {
  core::cloud_config settings;
  settings.server_uri = "http://svc";
  EXPECT_EQ(failure_text([&] { service_base_url(settings); }),
            "An http:// address for the update service is refused: credentials are sent only "
            "over TLS (https://)");
}

// Each pass sets one of the two addresses and leaves the other at its default, so each has to be
// refused on its own account. Only configure_session is called, which shows that the refusal comes
// before a request is made.
TEST(configure_session, refuses_a_plain_http_service_or_download_address_before_any_request) {
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download address" : "service address");
    core::cloud_config settings;
    (download ? settings.server_uri : settings.service_url) = "http://127.0.0.1:1/";
    core::http_session session;
    EXPECT_THAT(
        failure_text([&] { cli::cloud::configure_session(settings, session, "fennik", ""); }),
        testing::HasSubstr("credentials are sent only over TLS"));
  }
}

// A disabled proxy gives no value at all, not an empty string. One credential is enough to add the
// part before "@", and the colon is then written even if the other is empty. Both are
// percent-encoded because "@" and ":" separate the parts of a URL: "p@ss:word" has to become
// "p%40ss%3aword" or the host would be read from the wrong place.
TEST(proxy_url, is_server_and_port_with_encoded_credentials_when_any_are_given) {
  const struct {
    bool enabled;
    const char* user;
    const char* password;
    std::optional<std::string> expected;
  } cases[] = {
      {true, "", "", "px:3128"},
      {true, "a b", "", "a%20b:@px:3128"},
      {true, "", "p@ss:word", ":p%40ss%3aword@px:3128"},
      {true, "agent", "hunter2", "agent:hunter2@px:3128"},
      {false, "agent", "hunter2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + c.password);
    core::cloud_config settings;
    settings.proxy_enabled = c.enabled;
    settings.proxy_server = "px";
    settings.proxy_port = 3128;
    settings.proxy_username = c.user;
    settings.proxy_password = c.password;
    EXPECT_EQ(proxy_url(settings), c.expected);
  }
}

// Credentials belong between "://" and the host. Put in front of the whole server text, they would
// come before the scheme and the result would not be a usable URL.
TEST(proxy_url, puts_credentials_after_a_scheme_the_server_was_given_with) {
  core::cloud_config settings;
  settings.proxy_enabled = true;
  settings.proxy_server = "http://px";
  settings.proxy_port = 3128;
  EXPECT_EQ(proxy_url(settings), "http://px:3128");
  settings.proxy_username = "agent";
  settings.proxy_password = "hunter 2";
  EXPECT_EQ(proxy_url(settings), "http://agent:hunter%202@px:3128");
}

// 410 has a text of its own that sends the user to support, while the other error statuses share
// one format. The message part is empty here because the response holds nothing but a status.
TEST(throw_unless_ok, names_the_status_or_sends_a_deprecated_version_to_support) {
  const struct {
    long status;
    const char* expected;
  } cases[] = {
      {410,
       "This version of the software has been deprecated. Upgrade if possible or contact "
       "support@corvane.example to get the newest version of the software."},
      {429, "GET failed... status code: 429, message: "},
      {503, "GET failed... status code: 503, message: "},
      {404, "GET failed... status code: 404, message: "},
      {200, "(no exception)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    core::http_response_t response;
    response.status_code = c.status;
    EXPECT_EQ(failure_text([&] { cli::cloud::throw_unless_ok(response); }), c.expected);
  }
}

class service_connection_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    // The base class goes first, because the service is created with path() on the next line.
    temp_dir_test::SetUp();
    service_.emplace(path(), "operator", "pw");
    service_->add_package("default", "package bytes");
    settings_.user = "operator";
    settings_.password = "pw";
    // Makes the session accept the service's certificate by way of its own CA file; the system's
    // CAs do not know it.
    settings_.options = core::cloud_config::custom_ca;
    settings_.ca_bundle_path = service_->ca_file();
    settings_.service_url = service_->base_url();
  }

  // Sends one download request through a new session, so nothing carries over between calls. The
  // settings are a parameter so that a test can pass a changed copy and leave settings_ alone.
  core::http_response_t get(const core::cloud_config& settings, const char* content_type) {
    core::http_session session;
    cli::cloud::configure_session(settings, session, "fennik 2.6.4.0", content_type);
    session.set_url(service_->base_url() + "api/qup/cli/update/v1/download/linux");
    return cli::cloud::service_get(session);
  }

  core::cloud_config settings_;
  // Optional because the service can only be built in SetUp, once path() is available.
  std::optional<test_support::update_service> service_;
};

TEST_F(service_connection_test, a_configured_session_presents_the_agent_and_the_account) {
  const core::http_response_t response = get(settings_, "application/json");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "package bytes");
  get(settings_, "");

  const auto requests = service_->requests();
  // Stops the test here if the count is wrong, since the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "fennik 2.6.4.0");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Basic b3BlcmF0b3I6cHc=");
  // An empty content type leaves the header out altogether instead of sending it without a value.
  EXPECT_FALSE(requests[1]["headers"].contains("Content-Type"));
}

// service_get throws for transport failures only. Judging the status is a separate step,
// throw_unless_ok, so a caller can still read the body of an error answer.
TEST_F(service_connection_test, an_error_status_is_returned_not_thrown) {
  service_->control({{"download_status", 404}, {"download_body", "gone fishing"}});
  const core::http_response_t response = get(settings_, "application/json");
  EXPECT_EQ(response.status_code, 404);
  EXPECT_EQ(response.body, "gone fishing");
}

TEST_F(service_connection_test, without_a_custom_ca_the_system_cas_refuse_an_unknown_server) {
  core::cloud_config settings = settings_;
  // Clears the option but leaves ca_bundle_path set, so the flag alone decides whether the file is
  // used.
  settings.options = 0;
  const std::string message = failure_text([&] { get(settings, "application/json"); });
  // rfind with position 0 tests for a prefix; the rest of the text comes from the TLS layer and is
  // not fixed here.
  EXPECT_EQ(message.rfind("failed to connect to cloud (12): ", 0), 0u) << message;
  // The account never reached the unverified peer.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(service_connection_test, a_stalled_transfer_is_ended_by_the_low_speed_limit) {
  // Two bytes in all: one arrives before the stall, which is why the message below speaks of 1
  // byte remaining.
  service_->add_package("default", "pk");
  const std::string url = service_->base_url() + "api/qup/cli/update/v1/download/linux";
  // A run's own limit (a whole minute) lets a pause of a few seconds pass:
  // this transfer ends only when the service cuts it.
  service_->control({{"download_mode", "stall"}, {"stall_seconds", 3}});
  {
    core::http_session session;
    cli::cloud::configure_session(settings_, session, "fennik 2.6.4.0", "application/json");
    session.set_url(url);
    EXPECT_EQ(failure_text([&] { (void)cli::cloud::service_get(session); }),
              "failed to connect to cloud (6): transfer closed with 1 bytes remaining to read");
  }

  // The abort itself, over a window short enough to wait for. libcurl
  // judges the rate over the last few seconds, so the package is tiny: one
  // byte arrives, the second never does.
  service_->control({{"download_mode", "stall"}});
  core::http_session session;
  cli::cloud::configure_session(settings_, session, "fennik 2.6.4.0", "application/json");
  // Has to follow configure_session, which sets the run's own limit; this call replaces it with 1
  // byte per second over 2 seconds.
  session.set_low_speed_limit(1, std::chrono::seconds(2));
  session.set_url(url);
  EXPECT_EQ(failure_text([&] { (void)cli::cloud::service_get(session); }),
            "failed to connect to cloud (8): Operation too slow. Less than 1 bytes/sec "
            "transferred the last 2 seconds");
}

/// A socket on 127.0.0.1 that listens but never accepts: connections
/// complete in the kernel and then hear nothing.
class silent_listener {
 public:
  // A failed socket() needs no check of its own: bind() then fails on the invalid descriptor and
  // the constructor throws.
  silent_listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port is 0 and the kernel picks a free one at bind(). getsockname() then
    // writes the chosen port back into the same structure, from which port_ is taken.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~silent_listener() { ::close(fd_); }
  // The descriptor has a single owner; a copy would close it a second time.
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(service_connection_test, a_proxy_that_never_answers_is_given_up_at_the_connect_timeout) {
  const silent_listener proxy;
  core::cloud_config settings = settings_;
  settings.proxy_enabled = true;
  settings.proxy_server = "127.0.0.1";
  settings.proxy_port = proxy.port();
  settings.proxy_password = "hunter2";
  // The runs use 60 s; the tunnel's answer is waited for within it.
  settings.connect_timeout = 1;
  // The connection to the proxy itself succeeds at once, so this shows that the connect timeout
  // also covers the wait for the answer to CONNECT.
  EXPECT_EQ(failure_text([&] { get(settings, "application/json"); }),
            "failed to connect to cloud (8): Proxy CONNECT aborted due to timeout");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(service_connection_test, a_disabled_proxy_is_not_used_whatever_its_fields_hold) {
  core::cloud_config settings = settings_;
  // These fields would break the request if they were used. The second half enables the same proxy
  // and gets a failure, which shows that the flag made the difference.
  settings.proxy_server = "127.0.0.1";
  settings.proxy_port = 1;
  EXPECT_EQ(get(settings, "application/json").status_code, 200);

  settings.proxy_enabled = true;
  settings.proxy_password = "hunter2";
  const std::string message = failure_text([&] { get(settings, "application/json"); });
  EXPECT_EQ(message.rfind("failed to connect to cloud (1): ", 0), 0u) << message;
  // The proxy password is part of the proxy's URL, so an error text that quoted that URL would
  // reveal it.
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

}  // namespace
