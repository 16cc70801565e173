#include "core/http_error.h"

#include <string>

namespace core {

namespace {

class http_category_t : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "http"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<http_error>(value)) {
      case http_error::connection_failure: return "connection failure";
      case http_error::empty_response: return "empty response";
      case http_error::host_resolution_failure: return "host resolution failure";
      case http_error::internal_error: return "internal error";
      case http_error::invalid_url_format: return "invalid URL format";
      case http_error::network_receive_error: return "network receive error";
      case http_error::network_send_error: return "network send error";
      case http_error::operation_timedout: return "operation timed out";
      case http_error::proxy_resolution_failure: return "proxy resolution failure";
      case http_error::ssl_connect_error: return "TLS connect error";
      case http_error::ssl_local_certificate_error: return "local certificate error";
      case http_error::ssl_remote_certificate_error: return "remote certificate error";
      case http_error::ssl_cacert_error: return "CA certificate error";
      case http_error::generic_ssl_error: return "TLS error";
      case http_error::unsupported_protocol: return "unsupported protocol";
      case http_error::request_cancelled: return "request cancelled";
      case http_error::too_many_redirects: return "too many redirects";
      case http_error::write_error: return "write error";
      case http_error::proxy_failure: return "proxy failure";
      case http_error::unknown_error: break;
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& http_category() {
  static const http_category_t category;
  return category;
}

}  // namespace core
