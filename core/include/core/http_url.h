// The text of the addresses an HTTP session uses: query strings, the
// origin that credentials are bound to, and proxy addresses split from
// their credentials. Pure text work over libcurl's URL parser: nothing here
// makes a request, fails otherwise than as each function says, or throws
// (allocation aside).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

/// Query parameters in the order they are sent.
using http_parameters = std::vector<std::pair<std::string, std::string>>;

/// Percent-encodes `text` for a URL: ASCII letters, digits, '-', '.', '_'
/// and '~' stay, every other byte becomes '%' and two lowercase hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text);

/// `key=value` pairs, both percent-encoded, joined by '&'.
[[nodiscard]] std::string encode_query(const http_parameters& parameters);

/// The origin of `url`: "scheme://host:port" with the scheme and host in
/// lower case and the port always written (443 for https, 80 for http when
/// the URL names none); none when `url` cannot be parsed. A URL without a
/// scheme is taken as https.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);

/// The scheme of `url` ("http" when it names none), as a proxy is chosen
/// for it.
[[nodiscard]] std::string_view url_scheme(std::string_view url);

/// A proxy address split so that its credentials never travel inside a URL
/// (libcurl quotes proxy URLs in some of its error texts).
struct proxy_endpoint_t {
  std::string address;
  std::string user;
  std::string password;
  bool has_credentials = false;
};

/// Splits `proxy` (userinfo allowed; no scheme: an HTTP proxy) into
/// `endpoint`, its credentials URL-decoded; false when it cannot be parsed.
[[nodiscard]] bool split_proxy(const std::string& proxy, proxy_endpoint_t& endpoint);

/// The proxy text after its credentials, for messages.
[[nodiscard]] std::string_view without_userinfo(std::string_view proxy);

}  // namespace core
