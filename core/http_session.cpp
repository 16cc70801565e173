#include "core/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/http_url.h"
#include "core/interrupt.h"

namespace core {

namespace {

/// Whether `text` is a decimal number (digits and nothing else) too large
/// for libcurl's signed 64-bit sizes.
bool is_oversized_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint64_t value = 0;
  const std::from_chars_result parsed =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. 9223372036854775808 fits an unsigned 64-bit value but is one above the
  // signed maximum, so the comparison catches it; a number of 30 digits fits neither, and
  // from_chars then leaves value at 0 and reports only the range error.
  return parsed.ec == std::errc::result_out_of_range ||
         value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The one place where libcurl's codes get their meaning for this program.
std::error_code map_curl_code(CURLcode code) {
  switch (code) {
    case CURLE_OK: return {};
    case CURLE_UNSUPPORTED_PROTOCOL: return http_error::unsupported_protocol;
    case CURLE_URL_MALFORMAT: return http_error::invalid_url_format;
    case CURLE_COULDNT_RESOLVE_PROXY: return http_error::proxy_resolution_failure;
    case CURLE_COULDNT_RESOLVE_HOST: return http_error::host_resolution_failure;
    case CURLE_COULDNT_CONNECT: return http_error::connection_failure;
    case CURLE_PROXY: return http_error::proxy_failure;
    case CURLE_OPERATION_TIMEDOUT: return http_error::operation_timedout;
    case CURLE_GOT_NOTHING: return http_error::empty_response;
    case CURLE_SEND_ERROR: return http_error::network_send_error;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return http_error::network_receive_error;
    case CURLE_WRITE_ERROR: return http_error::write_error;
    case CURLE_ABORTED_BY_CALLBACK: return http_error::request_cancelled;
    case CURLE_TOO_MANY_REDIRECTS: return http_error::too_many_redirects;
    case CURLE_SSL_CONNECT_ERROR: return http_error::ssl_connect_error;
    case CURLE_PEER_FAILED_VERIFICATION: return http_error::ssl_remote_certificate_error;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return http_error::ssl_cacert_error;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CLIENTCERT: return http_error::ssl_local_certificate_error;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return http_error::generic_ssl_error;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
    case CURLE_SETOPT_OPTION_SYNTAX:
    case CURLE_RECURSIVE_API_CALL: return http_error::internal_error;
    default: return http_error::unknown_error;
  }
}

void initialise_libcurl_once() {
  // curl_global_init is not thread-safe: sessions are made on the main
  // thread, before any worker starts. The first one initialises libcurl,
  // which stays initialised until the process ends; a failed initialisation
  // shows as the failure of the first request, so its result is not kept.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

/// Below `bytes_per_second` for `period`, a transfer is aborted; 0 bytes
/// per second: never.
struct low_speed_limit_t {
  long bytes_per_second = 0;
  std::chrono::seconds period{0};
};

}  // namespace

// Holds the stored settings, the libcurl handle and the data of the running request. libcurl keeps
// bare pointers to this object, to error_buffer and to header_list, so they must stay in place for
// as long as a transfer can use them; living behind a unique_ptr keeps the address fixed.
struct http_session::state {
  CURL* handle = nullptr;

  std::string url;
  http_parameters parameters;
  http_headers headers;
  bool basic_auth = false;
  std::string user;
  std::string password;
  std::string credentials_origin;
  std::optional<std::chrono::milliseconds> time_limit;
  tls_options_t tls;
  std::chrono::milliseconds connect_timeout{0};
  low_speed_limit_t low_speed;
  http_proxies proxies;
  long receive_buffer_size = 0;
  std::uint64_t range_start = 0;
  http_write_callback write;
  http_progress_callback progress;

  // Valid during one request.
  curl_slist* header_list = nullptr;
  std::string request_url;
  std::string range;
  proxy_endpoint_t proxy;
  std::string body;
  std::exception_ptr callback_failure;
  CURLcode setup_failure = CURLE_OK;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~state() {
    curl_slist_free_all(header_list);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  [[nodiscard]] std::string full_url() const {
    return parameters.empty() ? url : url + '?' + encode_query(parameters);
  }

  // Sets one option and remembers the first failure, which perform() checks before it starts the
  // transfer. curl_easy_setopt is variadic and converts nothing, so T must be exactly the type
  // that the option reads; hence the 1L literals and the casts to long at the calls.
  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (setup_failure == CURLE_OK) setup_failure = code;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t download_total, curl_off_t download_now,
                         curl_off_t upload_total, curl_off_t upload_now);

  bool apply_proxy(http_response_t& response);
  void apply_options();
  http_response_t perform();
};

std::size_t http_session::state::on_write(char* data, std::size_t size, std::size_t count,
                                          void* self) {
  auto& s = *static_cast<state*>(self);
  if (interrupting_signal() != 0) return CURL_WRITEFUNC_ERROR;
  const std::size_t bytes = size * count;
  try {
    // With a write callback set the data goes only there and the response body stays empty;
    // otherwise it is gathered in body. Returning the full byte count tells libcurl to carry on.
    if (s.write) return s.write(data, bytes) ? bytes : CURL_WRITEFUNC_ERROR;
    s.body.append(data, bytes);
    return bytes;
  } catch (...) {
    // Exceptions must not cross libcurl's C frames: keep it for get().
    s.callback_failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// Returns 0 to let the transfer go on. libcurl also calls this while no data flows, which is why
// the signal is checked here as well as in on_write.
int http_session::state::on_progress(void* self, curl_off_t download_total, curl_off_t download_now,
                                     curl_off_t upload_total, curl_off_t upload_now) {
  auto& s = *static_cast<state*>(self);
  if (interrupting_signal() != 0) return 1;
  if (!s.progress) return 0;
  try {
    return s.progress(nullptr, download_total, download_now, upload_total, upload_now);
  } catch (...) {
    s.callback_failure = std::current_exception();
    return 1;
  }
}

bool http_session::state::apply_proxy(http_response_t& response) {
  // Clears the address and credentials left by the previous request, since the next one may use
  // another proxy or none.
  proxy = {};
  const auto chosen = proxies.find(std::string(url_scheme(url)));
  // Without a proxy of ours libcurl's default applies: the proxy
  // environment variables.
  if (chosen == proxies.end()) return true;
  if (!split_proxy(chosen->second, proxy)) {
    response.error = http_error::proxy_resolution_failure;
    response.error_message =
        "Unsupported proxy address " + std::string(without_userinfo(chosen->second));
    return false;
  }
  set(CURLOPT_PROXY, proxy.address.c_str());
  if (proxy.has_credentials) {
    set(CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  return true;
}

// Translates the stored settings into options on a freshly reset handle, so an option skipped here
// falls back to libcurl's default. Following redirects is not switched on, so a 3xx answer is
// returned to the caller as it is.
void http_session::state::apply_options() {
  request_url = full_url();
  set(CURLOPT_URL, request_url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPGET, 1L);
  // No alarm-based DNS time-outs: signals belong to the program.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);

  curl_slist_free_all(header_list);
  header_list = nullptr;
  std::string line;
  for (const auto& [name, value] : headers) {
    line.assign(name).append(": ").append(value);
    // On failure curl_slist_append returns null and leaves the old list intact. Keeping the result
    // apart until it is checked means header_list still owns the lines built so far, and the next
    // request or the destructor frees them.
    curl_slist* extended = curl_slist_append(header_list, line.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    header_list = extended;
  }
  set(CURLOPT_HTTPHEADER, header_list);

  // Credentials are set only if the URL has the origin they were given for. The comparison is of
  // plain text, so credentials_origin must have the form that url_origin produces, port included;
  // a URL that does not parse yields nullopt, which matches nothing.
  if (basic_auth && url_origin(url) == credentials_origin) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, user.c_str());
    set(CURLOPT_PASSWORD, password.c_str());
  }

  if (!tls.ca_file.empty()) set(CURLOPT_CAINFO, tls.ca_file.c_str());
  set(CURLOPT_SSL_VERIFYPEER, tls.verify_peer ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, tls.verify_host ? 2L : 0L);
  set(CURLOPT_SSL_ENABLE_ALPN, tls.alpn ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYSTATUS, tls.verify_status ? 1L : 0L);
  set(CURLOPT_SSL_SESSIONID_CACHE, tls.session_id_cache ? 1L : 0L);

  if (connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  }
  // libcurl reads 0 as no limit at all, so a time budget that is already used up, such as 0 or -20
  // ms, is raised to 1 ms and times out almost at once.
  if (time_limit)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(time_limit->count(), 1)));
  if (low_speed.bytes_per_second > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, low_speed.bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed.period.count()));
  }
  if (receive_buffer_size > 0) set(CURLOPT_BUFFERSIZE, receive_buffer_size);
  // An offset of 1000 becomes "1000-", meaning from byte 1000 to the end. At 0 no range is
  // requested.
  if (range_start > 0) {
    // A range rather than libcurl's resume: a server that sends the whole
    // body (200) is the caller's to handle, not an error.
    range = std::to_string(range_start) + '-';
    set(CURLOPT_RANGE, range.c_str());
  }

  set(CURLOPT_WRITEFUNCTION, &state::on_write);
  set(CURLOPT_WRITEDATA, this);
  // Always on, so that an interrupting signal stops a stalled transfer.
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &state::on_progress);
  set(CURLOPT_XFERINFODATA, this);
}

// Runs one request from the stored settings. The reset and the clearing of the per-request fields
// must come before the options are applied, because set() writes to setup_failure and the options
// would otherwise be wiped again.
http_response_t http_session::state::perform() {
  http_response_t response;
  if (handle == nullptr) {
    response.error = http_error::internal_error;
    response.error_message = "Failed to initialize CURL.";
    return response;
  }
  // A reset keeps open connections and TLS sessions but drops every option,
  // so that nothing of an earlier request lingers.
  curl_easy_reset(handle);
  setup_failure = CURLE_OK;
  body.clear();
  callback_failure = nullptr;
  error_buffer[0] = '\0';

  apply_options();
  if (!apply_proxy(response)) return response;

  // By now setup_failure covers the proxy options as well as the general ones. If any was refused,
  // the transfer is not started and the refusal is reported as the request's result.
  CURLcode code = setup_failure;
  if (code == CURLE_OK) code = curl_easy_perform(handle);
  // The exception of a callback takes the place of the plain abort code that libcurl returns for
  // it, so the caller of get() sees the original error.
  if (callback_failure) std::rethrow_exception(callback_failure);

  // Stays 0 if no HTTP answer arrived, for example when the connection failed.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status_code = status;
  long proxy_status = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  response.proxy_status = proxy_status;
  curl_header* retry_after = nullptr;
  if (status != 0 &&
      curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &retry_after) == CURLHE_OK &&
      retry_after != nullptr) {
    response.retry_after = retry_after->value;
  }
  // Handed over even when the transfer failed, so the body may be partial and must be read
  // together with error.
  response.body = std::move(body);
  // Only the transfer itself is judged here: a complete 404 answer gives http_error::ok with
  // status_code 404.
  response.error = map_curl_code(code);
  if (code != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, so the general text for the code stands
    // in when it is empty.
    response.error_message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  return response;
}

http_session::http_session() : state_(std::make_unique<state>()) {
  initialise_libcurl_once();
  // A null handle is not reported here; perform() turns it into an internal_error and
  // response_head() returns an empty head.
  state_->handle = curl_easy_init();
}

// Defined here rather than in the header because unique_ptr needs the complete state type to
// delete it.
http_session::~http_session() = default;

void http_session::set_url(std::string url) { state_->url = std::move(url); }

void http_session::set_parameters(http_parameters parameters) {
  state_->parameters = std::move(parameters);
}

void http_session::set_headers(http_headers headers) { state_->headers = std::move(headers); }

void http_session::set_basic_auth(std::string user, std::string password, std::string origin) {
  state_->basic_auth = true;
  state_->user = std::move(user);
  state_->password = std::move(password);
  state_->credentials_origin = std::move(origin);
}

void http_session::set_tls_options(tls_options_t options) { state_->tls = std::move(options); }

void http_session::set_connect_timeout(std::chrono::milliseconds timeout) {
  state_->connect_timeout = timeout;
}

void http_session::set_low_speed_limit(long bytes_per_second, std::chrono::seconds period) {
  state_->low_speed = {bytes_per_second, period};
}

// nullopt removes the limit for the requests that follow.
void http_session::set_time_limit(std::optional<std::chrono::milliseconds> limit) {
  state_->time_limit = limit;
}

void http_session::set_proxies(http_proxies proxies) { state_->proxies = std::move(proxies); }

void http_session::set_range_start(std::uint64_t offset) { state_->range_start = offset; }

void http_session::set_receive_buffer_size(long bytes) { state_->receive_buffer_size = bytes; }

// An empty callback switches back to collecting the body in the response.
void http_session::set_write_callback(http_write_callback callback) {
  state_->write = std::move(callback);
}

void http_session::set_progress_callback(http_progress_callback callback) {
  state_->progress = std::move(callback);
}

// Reads status and headers from the handle as they stand at the time of the call, so it can be
// used inside the write callback, before get() has returned. The next get() resets the handle.
http_response_head_t http_session::response_head() const {
  http_response_head_t head;
  CURL* handle = state_->handle;
  if (handle == nullptr) return head;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status_code);
  curl_off_t length = -1;
  // libcurl reports -1 for an unknown length, so 0 is a real, empty body.
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  } else {
    // libcurl refuses a length that is not a number, and takes one beyond
    // its range as none at all (as it ignores one beside chunked coding).
    curl_header* announced = nullptr;
    head.content_length_overflow =
        curl_easy_header(handle, "Content-Length", 0, CURLH_HEADER, -1, &announced) == CURLHE_OK &&
        announced != nullptr && is_oversized_number(announced->value);
  }
  curl_header* range = nullptr;
  if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &range) == CURLHE_OK &&
      range != nullptr) {
    head.content_range = range->value;
  }
  return head;
}

http_response_t http_session::get() { return state_->perform(); }

}  // namespace core
