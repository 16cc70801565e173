#include "app/cloud/service_connection.h"

#include <chrono>
#include <stdexcept>

#include <fmt/core.h>

#include "app/cloud/service_settings.h"
#include "app/interruption.h"
#include "core/http_url.h"

namespace cli::cloud {

transfer_error::transfer_error(const std::string& message, const core::http_response_t& response)
    : std::runtime_error(message),
      error_(response.error),
      error_message_(response.error_message),
      status_(response.status_code),
      proxy_status_(response.proxy_status),
      retry_after_(response.retry_after) {}

std::string normalised_base_url(std::string_view base) {
  if (base.empty()) throw std::runtime_error("Empty server URI");
  // Only these two exact prefixes are schemes: "httpupdates.example.com" is
  // a host name. The scheme test is deliberately case-sensitive.
  if (base.starts_with("http://")) {
    throw std::runtime_error(
        "An http:// address for the update service is refused: credentials are sent only over "
        "TLS (https://)");
  }
  const std::string_view prefix = base.starts_with("https://") ? "" : "https://";
  const std::string_view suffix = base.back() == '/' ? "" : "/";
  return fmt::format("{}{}{}", prefix, base, suffix);
}

std::string service_base_url(const core::cloud_config& settings) {
  return normalised_base_url(settings.server_uri);
}

std::string query_base_url(const core::cloud_config& settings) {
  return normalised_base_url(settings.service_url.empty() ? default_service_url
                                                          : std::string_view(settings.service_url));
}

std::optional<std::string> proxy_url(const core::cloud_config& settings) {
  if (!settings.proxy_enabled) return std::nullopt;
  std::string_view server = settings.proxy_server;
  // The credentials go after a scheme the server was given with
  // ("http://user:password@host"), not in front of it.
  std::string_view scheme;
  if (const auto separator = server.find("://"); separator != std::string_view::npos) {
    scheme = server.substr(0, separator + 3);
    server.remove_prefix(separator + 3);
  }
  std::string credentials;
  if (!settings.proxy_username.empty() || !settings.proxy_password.empty()) {
    credentials = fmt::format("{}:{}@", core::percent_encode(settings.proxy_username),
                              core::percent_encode(settings.proxy_password));
  }
  return fmt::format("{}{}{}:{}", scheme, credentials, server, settings.proxy_port);
}

void configure_session(const core::cloud_config& settings, core::http_session& session,
                       std::string_view user_agent, std::string_view content_type) {
  // Both addresses are checked before any request: the account must never
  // travel without TLS.
  const std::string service = query_base_url(settings);
  if (!settings.server_uri.empty()) (void)normalised_base_url(settings.server_uri);
  core::http_headers headers{{"User-Agent", std::string(user_agent)}};
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  const std::optional<std::string> proxy = proxy_url(settings);

  // Verification is never switched off: the account's and the proxy's
  // credentials must only reach a verified peer.
  core::tls_options_t tls;
  if (settings.has_option(core::cloud_config::custom_ca)) tls.ca_file = settings.ca_bundle_path;

  session.set_headers(std::move(headers));
  // A mirror named as the download base is not the service: it gets no
  // account (and redirects are never followed, so nothing else does).
  session.set_basic_auth(settings.user, settings.password,
                         core::url_origin(service).value_or(std::string()));
  session.set_tls_options(std::move(tls));
  session.set_connect_timeout(std::chrono::seconds(settings.connect_timeout));
  session.set_low_speed_limit(1, std::chrono::seconds(60));
  core::http_proxies proxies;
  if (proxy) proxies = {{"http", *proxy}, {"https", *proxy}};
  session.set_proxies(std::move(proxies));
}

void throw_if_transport_failed(const core::http_response_t& response) {
  if (!response.error) return;
  throw_if_interrupted();
  throw transfer_error(fmt::format("failed to connect to cloud ({}): {}", response.error.value(),
                                   response.error_message),
                       response);
}

void throw_unless_ok(const core::http_response_t& response) {
  if (response.status_code == 200) return;
  if (response.status_code == 410) {
    throw transfer_error(
        fmt::format(
            "This version of the software has been deprecated. Upgrade if possible or contact {} "
            "to get the newest version of the software.",
            support_address),
        response);
  }
  throw transfer_error(fmt::format("GET failed... status code: {}, message: {}",
                                   response.status_code, response.error_message),
                       response);
}

core::http_response_t service_get(core::http_session& session) {
  core::http_response_t response = session.get();
  throw_if_transport_failed(response);
  return response;
}

}  // namespace cli::cloud
