// How an HTTP transfer failed, as an std::error_code of its own category:
// http_session reports every transport failure that way (success is the
// empty code), and its callers compare the code with these values. The
// numbers are shown to operators in messages, so they never change.
#pragma once

#include <system_error>
#include <type_traits>

namespace core {

/// A transport failure; libcurl's codes are mapped to it in one place
/// (http_session.cpp).
enum class http_error : int {
  connection_failure = 1,
  empty_response = 2,
  host_resolution_failure = 3,
  internal_error = 4,
  invalid_url_format = 5,
  network_receive_error = 6,
  network_send_error = 7,
  operation_timedout = 8,
  proxy_resolution_failure = 9,
  ssl_connect_error = 10,
  ssl_local_certificate_error = 11,
  ssl_remote_certificate_error = 12,
  ssl_cacert_error = 13,
  generic_ssl_error = 14,
  unsupported_protocol = 15,
  request_cancelled = 16,
  too_many_redirects = 17,
  write_error = 18,
  proxy_failure = 19,
  unknown_error = 1000,
};

/// The category of http_error codes, named "http".
[[nodiscard]] const std::error_category& http_category();

/// `error` as an error code of http_category().
[[nodiscard]] inline std::error_code make_error_code(http_error error) {
  return {static_cast<int>(error), http_category()};
}

}  // namespace core

template <>
struct std::is_error_code_enum<core::http_error> : std::true_type {};
