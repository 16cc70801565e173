// Feeds arbitrary proxy settings (fields as fuzz_fields.h reads them:
// enabled flag, port, server, user name, password) to proxy_url, the
// address handed to the HTTP session. Beyond the sanitizers it checks:
//   - no address without an enabled proxy;
//   - a scheme the server was given with stays in front, the server text
//     follows unchanged, and ":port" ends the address;
//   - credentials appear exactly when a user name or password is set, as
//     percent-encoded text that holds none of the characters that split a
//     URL and decodes back to the user name and password;
//   - for a plain host name and values that the option checks accept,
//     libcurl's URL parser (which the session uses to split the address
//     again) finds exactly that host, port, user name and password.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fmt/core.h>

#include "app/cloud/service_connection.h"
#include "app/command_options.h"
#include "fuzz_fields.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Decodes a text that must consist of unreserved characters and %XX
/// escapes only; none when it holds anything else.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_unreserved(text[i])) {
      decoded += text[i];
      continue;
    }
    if (text[i] != '%' || text.size() - i < 3) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

/// A DNS name whose last label starts with a letter: nothing that libcurl
/// would read as an IPv4 address in one of its numeric forms.
bool is_plain_host(std::string_view server) {
  std::string_view label;
  while (true) {
    const std::size_t dot = server.find('.');
    label = server.substr(0, dot);
    if (label.empty()) return false;
    for (const char c : label) {
      if (!is_unreserved(c) || c == '.' || c == '_' || c == '~') return false;
    }
    if (dot == std::string_view::npos) break;
    server.remove_prefix(dot + 1);
  }
  const char first = label.front();
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_URLDECODE) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

/// What libcurl reads from `address` (without a scheme an HTTP proxy, as
/// the session takes it) must be what the settings say.
void check_parsed_by_libcurl(const std::string& address, std::string_view host,
                             const core::cloud_config& settings, bool with_credentials) {
  CURLU* url = curl_url();
  check(url != nullptr);
  const std::string full = address.find("://") == std::string::npos ? "http://" + address : address;
  check(curl_url_set(url, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK);
  // Host names compare without regard to case, whatever libcurl keeps.
  const std::string parsed_host = url_part(url, CURLUPART_HOST);
  check(parsed_host.size() == host.size());
  for (std::size_t i = 0; i < host.size(); ++i)
    check(std::tolower(static_cast<unsigned char>(parsed_host[i])) ==
          std::tolower(static_cast<unsigned char>(host[i])));
  check(url_part(url, CURLUPART_PORT) == std::to_string(settings.proxy_port));
  if (with_credentials) {
    check(url_part(url, CURLUPART_USER) == settings.proxy_username);
    check(url_part(url, CURLUPART_PASSWORD) == settings.proxy_password);
  }
  curl_url_cleanup(url);
}

/// Whether the install and cache commands would take these values.
bool accepted_as_options(const core::cloud_config& settings) {
  cli::command_options options;
  options.proxy_server = settings.proxy_server;
  options.proxy_user = settings.proxy_username;
  options.proxy_password = settings.proxy_password;
  try {
    cli::check_option_values(options);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fields input(data, size);
  core::cloud_config settings;
  settings.proxy_enabled = input.flag();
  settings.proxy_port = input.number16();
  settings.proxy_server = input.text();
  settings.proxy_username = input.text();
  settings.proxy_password = input.text();

  const std::optional<std::string> address = cli::cloud::proxy_url(settings);
  if (!settings.proxy_enabled) {
    check(!address);
    return 0;
  }
  check(address.has_value());

  std::string_view rest = *address;
  const std::string_view server = settings.proxy_server;
  const std::size_t separator = server.find("://");
  const std::string_view scheme =
      separator == std::string_view::npos ? std::string_view() : server.substr(0, separator + 3);
  const std::string_view host = server.substr(scheme.size());
  check(rest.starts_with(scheme));
  rest.remove_prefix(scheme.size());
  const std::string port = fmt::format(":{}", settings.proxy_port);
  check(rest.ends_with(port));
  rest.remove_suffix(port.size());
  check(rest.ends_with(host));
  rest.remove_suffix(host.size());

  const bool with_credentials =
      !settings.proxy_username.empty() || !settings.proxy_password.empty();
  if (!with_credentials) {
    check(rest.empty());
  } else {
    check(rest.ends_with('@'));
    rest.remove_suffix(1);
    const std::size_t colon = rest.find(':');
    check(colon != std::string_view::npos);
    check(percent_decoded(rest.substr(0, colon)) == settings.proxy_username);
    check(percent_decoded(rest.substr(colon + 1)) == settings.proxy_password);
  }

  if ((scheme.empty() || scheme == "http://") && is_plain_host(host) && settings.proxy_port > 0 &&
      accepted_as_options(settings))
    check_parsed_by_libcurl(*address, host, settings, with_credentials);
  return 0;
}
