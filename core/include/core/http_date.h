// Reading the dates of HTTP headers (Retry-After).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace core {

/// The time an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the older
/// forms HTTP allows) stands for; none when `text` is not one.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view text);

}  // namespace core
