#include "core/http_url.h"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0x0f];
    }
  }
  return encoded;
}

std::string encode_query(const http_parameters& parameters) {
  std::string query;
  for (const auto& [key, value] : parameters) {
    if (!query.empty()) query += '&';
    query += percent_encode(key);
    query += '=';
    query += percent_encode(value);
  }
  return query;
}

std::optional<std::string> url_origin(std::string_view url) {
  // Without a scheme libcurl would guess one from the host name; this
  // program reaches the service over https only.
  const std::string full =
      url.find("://") == std::string_view::npos ? "https://" + std::string(url) : std::string(url);
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(parsed, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK) {
    std::optional<std::string> scheme = url_part(parsed, CURLUPART_SCHEME, 0);
    std::optional<std::string> host = url_part(parsed, CURLUPART_HOST, 0);
    const std::optional<std::string> port = url_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) {
      for (std::string* text : {&*scheme, &*host}) {
        for (char& c : *text) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
      origin = *scheme + "://" + *host + ':' + *port;
    }
  }
  curl_url_cleanup(parsed);
  return origin;
}

std::string_view url_scheme(std::string_view url) {
  const auto end = url.find("://");
  return end == std::string_view::npos ? std::string_view("http") : url.substr(0, end);
}

bool split_proxy(const std::string& proxy, proxy_endpoint_t& endpoint) {
  // A proxy without a scheme is an HTTP proxy, as libcurl takes it.
  const std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool parsed = curl_url_set(url, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK;
  if (parsed) {
    if (auto user = url_part(url, CURLUPART_USER, CURLU_URLDECODE)) {
      endpoint.has_credentials = true;
      endpoint.user = std::move(*user);
      endpoint.password = url_part(url, CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
      curl_url_set(url, CURLUPART_USER, nullptr, 0);
      curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
    }
    endpoint.address = url_part(url, CURLUPART_URL, 0).value_or("");
    parsed = !endpoint.address.empty();
  }
  curl_url_cleanup(url);
  return parsed;
}

std::string_view without_userinfo(std::string_view proxy) {
  const auto at = proxy.rfind('@');
  return at == std::string_view::npos ? proxy : proxy.substr(at + 1);
}

}  // namespace core
