// One HTTP(S) client connection over libcurl: the settings of a request
// (URL, ordered query parameters, headers, Basic authentication, TLS,
// time-outs, proxies, callbacks) stay on the session between requests, and
// get() performs one GET with them.
//
// Error contract: nothing here throws apart from std::bad_alloc and what the
// caller's own callbacks throw (passed on once the transfer has stopped). A
// transfer that fails reports it in http_response_t::error, an http_error
// code (core/http_error.h), with a readable message that never holds a
// credential; any HTTP status is a successful transfer.
//
// Every transfer stops promptly once core::interrupting_signal() is non-zero
// (checked on each received block and on each progress tick); it then ends
// with http_error::write_error or http_error::request_cancelled and the
// caller asks interrupting_signal() which one it was.
//
// The text of the addresses it uses (query strings, origins, proxies) is
// core/http_url.h; dates of its answers' headers are core/http_date.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_error.h"
#include "core/http_url.h"

namespace core {

/// The result of one request.
struct http_response_t {
  long status_code = 0;       ///< HTTP status, 0 when none was received
  std::string body;           ///< empty when a write callback took the body
  std::error_code error;      ///< an http_error; empty when the transfer succeeded
  std::string error_message;  ///< empty when the transfer succeeded
  /// The proxy's answer to the tunnel request (CONNECT), 0 when there was
  /// none: it tells a proxy that refused from one that failed.
  long proxy_status = 0;
  std::string retry_after;  ///< the answer's Retry-After header, or ""
};

/// The head of the answer being received.
struct http_response_head_t {
  long status_code = 0;
  std::optional<std::uint64_t> content_length;  ///< none when the answer announces none
  /// The answer announces a Content-Length too large to be used (2^63
  /// bytes or more): content_length is none, and the body is read to the
  /// end of the connection.
  bool content_length_overflow = false;
  std::string content_range;  ///< the Content-Range header, or ""
};

/// TLS settings. The peer's certificate and host name are verified unless
/// switched off here.
struct tls_options_t {
  std::string ca_file;  ///< trusted CAs (PEM); empty: the system's bundle
  bool verify_peer = true;
  bool verify_host = true;
  bool alpn = true;
  bool verify_status = false;  ///< OCSP stapling check
  bool session_id_cache = true;
};

/// Request headers in the order they are sent.
using http_headers = std::vector<std::pair<std::string, std::string>>;
/// Proxy address by URL scheme ("http", "https"); userinfo is allowed.
using http_proxies = std::map<std::string, std::string>;

/// Receives each block of the response body; returning false stops the
/// transfer with http_error::write_error.
using http_write_callback = std::function<bool(const char* data, std::size_t size)>;
/// Transfer progress (user data, download total, downloaded, upload total,
/// uploaded); a non-zero result stops the transfer.
using http_progress_callback =
    std::function<int(void* user_data, std::int64_t, std::int64_t, std::int64_t, std::int64_t)>;

class http_session {
 public:
  http_session();
  ~http_session();
  http_session(const http_session&) = delete;
  http_session& operator=(const http_session&) = delete;

  /// The address requested, without the query string.
  void set_url(std::string url);
  /// Replaces the query parameters; an empty set sends no query string.
  void set_parameters(http_parameters parameters);
  void set_headers(http_headers headers);
  /// HTTP Basic authentication with `user` ':' `password`, sent also when
  /// both are empty, but only in requests whose URL has the origin
  /// `origin` (see url_origin): credentials never reach another host or
  /// port, nor the same host over another scheme.
  void set_basic_auth(std::string user, std::string password, std::string origin);
  void set_tls_options(tls_options_t options);
  /// Time allowed for connecting (TCP, proxy and TLS handshakes).
  void set_connect_timeout(std::chrono::milliseconds timeout);
  /// Aborts a transfer whose rate stays below `bytes_per_second` for
  /// `period` with http_error::operation_timedout; 0 bytes per second: never.
  void set_low_speed_limit(long bytes_per_second, std::chrono::seconds period);
  /// Ends each following request that is not done within `limit` (connecting
  /// included) with http_error::operation_timedout; none: no such limit.
  void set_time_limit(std::optional<std::chrono::milliseconds> limit);
  /// The proxy used for each scheme; an empty map configures none (libcurl's
  /// proxy environment variables then apply).
  void set_proxies(http_proxies proxies);
  /// Asks for the body from byte `offset` on (a Range request) in the
  /// following requests; 0 asks for all of it.
  void set_range_start(std::uint64_t offset);
  /// Size of libcurl's receive buffer, which bounds the blocks passed to the
  /// write callback.
  void set_receive_buffer_size(long bytes);
  /// Hands the body to `callback` instead of collecting it; an empty
  /// function collects it again.
  void set_write_callback(http_write_callback callback);
  /// Progress reports for the following requests; an empty function stops
  /// them.
  void set_progress_callback(http_progress_callback callback);

  /// The status and length of the answer whose body is arriving; meant for
  /// the write callback, which gets the body only.
  [[nodiscard]] http_response_head_t response_head() const;

  /// Performs a GET with the current settings.
  [[nodiscard]] http_response_t get();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace core
