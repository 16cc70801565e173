#include "core/http_date.h"

#include <curl/curl.h>

#include <ctime>
#include <string>

namespace core {

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  const std::string date(text);
  // curl_getdate takes every date form that HTTP allows; -1 is its failure
  // (and the one second before 1970, which no answer means).
  const std::time_t seconds = curl_getdate(date.c_str(), nullptr);
  if (date.empty() || seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace core
