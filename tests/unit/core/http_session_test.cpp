#include "core/http_session.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/interrupt.h"
#include "support/test_support.h"
#include "support/update_service.h"

namespace {

using core::http_error;

/// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class http_session_service_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    service_.emplace(path(), "operator", "s3cret:pw");
    service_->add_package("default", package_);
  }

  /// A session with the test CA and the service's account.
  void prepare(core::http_session& session, const std::string& endpoint) {
    session.set_url(service_->base_url() + endpoint);
    core::tls_options_t tls;
    tls.ca_file = service_->ca_file();
    session.set_tls_options(tls);
    session.set_basic_auth("operator", "s3cret:pw", origin());
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(service_->port()); }

  static constexpr const char* download = "api/qup/cli/update/v1/download/linux";
  std::string package_ = std::string(300000, 'p') + "end";
  std::optional<test_support::update_service> service_;
};

TEST_F(http_session_service_test, get_sends_query_headers_and_credentials_and_collects_the_body) {
  core::http_session session;
  prepare(session, download);
  session.set_parameters({{"stream", "default"}, {"note", "a b/c"}});
  session.set_headers({{"User-Agent", "fennik 2.6.4.0"}, {"Content-Type", "application/json"}});

  // The stream "default" names the same package as no stream.
  const core::http_response_t response = session.get();
  ASSERT_FALSE(response.error) << response.error_message;
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, package_);
  EXPECT_EQ(response.error_message, "");

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"], "stream=default&note=a%20b%2fc");
  const auto& headers = requests[0]["headers"];
  EXPECT_EQ(headers["User-Agent"], "fennik 2.6.4.0");
  EXPECT_EQ(headers["Content-Type"], "application/json");
  // base64 of "operator:s3cret:pw": a colon in the password stays in it.
  EXPECT_EQ(headers["Authorization"], "Basic b3BlcmF0b3I6czNjcmV0OnB3");
}

TEST_F(http_session_service_test, requests_to_one_origin_share_one_connection) {
  core::http_session session;
  prepare(session, "api/qup/cli/update/v1/version/linux");
  session.set_parameters({{"product", "fennik"}});
  ASSERT_EQ(session.get().status_code, 200);

  // Every setting that the download changes after the release query:
  // the options are reset between requests, the connection is kept.
  prepare(session, download);
  session.set_parameters({});
  session.set_range_start(10);
  session.set_receive_buffer_size(512 * 1024);
  std::string body;
  session.set_write_callback([&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  });
  const core::http_response_t response = session.get();
  ASSERT_FALSE(response.error) << response.error_message;
  EXPECT_EQ(response.status_code, 206);
  EXPECT_EQ(body, package_.substr(10));

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
  // A query is sent only while there are parameters.
  EXPECT_EQ(requests[0]["query"], "product=fennik");
  EXPECT_EQ(requests[1]["query"], "");
}

TEST_F(http_session_service_test, empty_credentials_still_send_basic_authentication) {
  core::http_session session;
  prepare(session, download);
  session.set_basic_auth("", "", origin());
  const core::http_response_t response = session.get();
  ASSERT_FALSE(response.error) << response.error_message;
  EXPECT_EQ(response.status_code, 401);
  EXPECT_EQ(service_->requests().at(0)["headers"]["Authorization"], "Basic Og==");
}

TEST_F(http_session_service_test, credentials_go_only_to_their_origin) {
  const struct {
    std::string origin;
    bool sent;
  } cases[] = {
      {origin(), true},
      {"https://127.0.0.1:443", false},
      {"https://localhost:" + std::to_string(service_->port()), false},
      {"http://127.0.0.1:" + std::to_string(service_->port()), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    core::http_session session;
    prepare(session, download);
    session.set_basic_auth("operator", "s3cret:pw", c.origin);
    EXPECT_EQ(session.get().status_code, c.sent ? 200 : 401);
    EXPECT_EQ(service_->requests().back()["headers"].contains("Authorization"), c.sent);
  }
}

TEST_F(http_session_service_test, an_http_error_status_is_a_successful_transfer) {
  service_->control({{"download_status", 404}, {"download_body", "no package here\n"}});
  core::http_session session;
  prepare(session, download);
  const core::http_response_t response = session.get();
  EXPECT_FALSE(response.error);
  EXPECT_EQ(response.status_code, 404);
  EXPECT_EQ(response.body, "no package here\n");
}

TEST_F(http_session_service_test, certificates_are_verified_against_the_given_or_system_cas) {
  core::http_session session;
  prepare(session, download);
  session.set_tls_options({});  // the system's CAs do not know the test CA
  const core::http_response_t refused = session.get();
  EXPECT_EQ(refused.error, http_error::ssl_remote_certificate_error) << refused.error_message;
  EXPECT_NE(refused.error_message, "");
  EXPECT_TRUE(service_->requests().empty());

  prepare(session, download);
  EXPECT_FALSE(session.get().error);
}

TEST_F(http_session_service_test, the_write_callback_takes_the_body_and_can_stop_the_transfer) {
  core::http_session session;
  prepare(session, download);
  std::string received;
  session.set_write_callback([&](const char* data, std::size_t size) {
    received.append(data, size);
    return true;
  });
  core::http_response_t response = session.get();
  ASSERT_FALSE(response.error) << response.error_message;
  EXPECT_EQ(received, package_);
  EXPECT_EQ(response.body, "");

  session.set_write_callback([](const char*, std::size_t) { return false; });
  response = session.get();
  EXPECT_EQ(response.error, http_error::write_error);

  session.set_write_callback({});
  EXPECT_EQ(session.get().body, package_);
}

TEST_F(http_session_service_test, the_progress_callback_sees_the_total_and_can_stop_the_transfer) {
  core::http_session session;
  prepare(session, download);
  std::int64_t last_total = 0;
  std::int64_t last_now = 0;
  session.set_progress_callback(
      [&](void*, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
        last_total = total;
        last_now = now;
        return 0;
      });
  ASSERT_FALSE(session.get().error);
  EXPECT_EQ(last_total, static_cast<std::int64_t>(package_.size()));
  EXPECT_EQ(last_now, last_total);

  session.set_progress_callback([](void*, std::int64_t, std::int64_t now, std::int64_t,
                                   std::int64_t) { return now > 0 ? 1 : 0; });
  EXPECT_EQ(session.get().error, http_error::request_cancelled);
}

TEST_F(http_session_service_test, an_error_answer_reports_its_retry_after) {
  service_->control({{"download_status", 503}, {"retry_after", "120"}});
  core::http_session session;
  prepare(session, download);
  core::http_response_t response = session.get();
  EXPECT_EQ(response.status_code, 503);
  EXPECT_EQ(response.retry_after, "120");
  EXPECT_EQ(response.proxy_status, 0);

  service_->control(nlohmann::json::object());
  response = session.get();
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.retry_after, "");
}

TEST_F(http_session_service_test, the_time_limit_ends_a_stalled_transfer) {
  service_->control({{"download_mode", "stall"}});
  core::http_session session;
  prepare(session, download);
  session.set_time_limit(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  const core::http_response_t response = session.get();
  EXPECT_EQ(response.error, http_error::operation_timedout) << response.error_message;
  // libcurl counts the limit in whole milliseconds on its own clock, so by
  // ours it may end the transfer up to a millisecond early (or two, rounded).
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(298));

  session.set_time_limit(std::nullopt);
  service_->control(nlohmann::json::object());
  EXPECT_FALSE(session.get().error);
}

TEST_F(http_session_service_test, broken_transfers_are_reported_by_kind) {
  service_->control({{"download_mode", "cut"}});
  core::http_session session;
  prepare(session, download);
  EXPECT_EQ(session.get().error, http_error::network_receive_error);

  session.set_url("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
  const core::http_response_t refused = session.get();
  EXPECT_EQ(refused.error, http_error::connection_failure);
  EXPECT_EQ(refused.status_code, 0);

  session.set_url("ftp://127.0.0.1/");
  EXPECT_EQ(session.get().error, http_error::unsupported_protocol);
}

TEST_F(http_session_service_test, proxy_credentials_never_appear_in_messages) {
  core::http_session session;
  prepare(session, download);
  const struct {
    std::string proxy;
    http_error expected;
  } cases[] = {
      {"agent:hunter2@127.0.0.1:" + std::to_string(closed_port()), http_error::connection_failure},
      {"agent:hunter2@[bad:3128", http_error::proxy_resolution_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    session.set_proxies({{"https", c.proxy}});
    const core::http_response_t response = session.get();
    EXPECT_EQ(response.error, c.expected) << response.error_message;
    EXPECT_NE(response.error_message, "");
    EXPECT_EQ(response.error_message.find("hunter2"), std::string::npos) << response.error_message;
    EXPECT_EQ(response.error_message.find("agent"), std::string::npos) << response.error_message;
  }
}

TEST_F(http_session_service_test, an_interrupting_signal_stops_a_stalled_transfer) {
  service_->control({{"download_mode", "stall"}});
  // The signal stays recorded for the process, so the transfer runs in a
  // child of its own.
  EXPECT_EXIT(
      {
        if (core::record_interrupting_signals()) std::_Exit(99);
        core::http_session session;
        prepare(session, download);
        session.set_progress_callback(
            [](void*, std::int64_t, std::int64_t now, std::int64_t, std::int64_t) {
              if (now > 0) std::raise(SIGINT);
              return 0;
            });
        const core::http_response_t response = session.get();
        const bool stopped = core::interrupting_signal() == SIGINT &&
                             (response.error == http_error::request_cancelled ||
                              response.error == http_error::write_error);
        std::exit(stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
