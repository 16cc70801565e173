// The connection to the update service: the download base address, the
// proxy address, preparing a session from the run's settings, and the GET
// that turns transport failures into exceptions.
//
// TLS is always verified: against the settings' CA bundle when custom_ca is
// set, otherwise against the system's trusted CAs. Messages never hold a
// credential.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "core/cloud_config.h"
#include "core/http_session.h"

namespace cli::cloud {

/// A request that failed on its way or was answered with an error status:
/// the text is the failure's message, and the facts beside it tell whether
/// trying again may help (see retry_policy.h).
class transfer_error : public std::runtime_error {
 public:
  transfer_error(const std::string& message, const core::http_response_t& response);

  /// The transport failure (an http_error), empty for an error status.
  [[nodiscard]] std::error_code error() const { return error_; }
  /// libcurl's text of a transport failure, "" for an error status.
  [[nodiscard]] const std::string& error_message() const { return error_message_; }
  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] long proxy_status() const { return proxy_status_; }
  [[nodiscard]] const std::string& retry_after() const { return retry_after_; }

 private:
  std::error_code error_;
  std::string error_message_;
  long status_;
  long proxy_status_;
  std::string retry_after_;
};

/// `base` with "https://" prefixed unless it starts with exactly "https://",
/// and a '/' appended unless it ends with one. Throws std::runtime_error
/// "Empty server URI" for an empty base and refuses (throws) a base that
/// starts with "http://": credentials are never sent without TLS.
std::string normalised_base_url(std::string_view base);

/// The download base address: normalised_base_url of `server_uri`.
std::string service_base_url(const core::cloud_config& settings);

/// "user:password@server:port" (user and password percent-encoded) or
/// "server:port", the credentials placed after a scheme that the server was
/// given with ("http://user:password@host:port"); none when no proxy is
/// enabled.
std::optional<std::string> proxy_url(const core::cloud_config& settings);

/// The release query's base: the settings' service_url, or the vendor's
/// service when it is empty.
std::string query_base_url(const core::cloud_config& settings);

/// Sets headers, Basic authentication, TLS verification, time-outs and
/// proxies on `session`. An empty `content_type` sends no Content-Type. The
/// account goes only to the origin of the release query's base; a download
/// base elsewhere gets no credentials. Throws as normalised_base_url for the
/// service or download address.
void configure_session(const core::cloud_config& settings, core::http_session& session,
                       std::string_view user_agent, std::string_view content_type);

/// Throws for a response that carries a transport failure: interrupted_error
/// when an interrupting signal stopped it, otherwise transfer_error
/// "failed to connect to cloud ({code}): {message}".
void throw_if_transport_failed(const core::http_response_t& response);

/// Throws transfer_error for an HTTP status other than 200: for 410 the
/// deprecation message naming the vendor's support address, otherwise "GET
/// failed... status code: {status}, message: {transport message}".
void throw_unless_ok(const core::http_response_t& response);

/// Performs the session's GET and returns the response whatever its HTTP
/// status; transport failures throw as throw_if_transport_failed says.
[[nodiscard]] core::http_response_t service_get(core::http_session& session);

}  // namespace cli::cloud
