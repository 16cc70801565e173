#include "core/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

TEST(parse_http_date, reads_the_three_forms_http_allows) {
  const auto expected = std::chrono::system_clock::from_time_t(784111777);
  for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(core::parse_http_date(date), expected);
  }
  for (const char* text : {"", "soon", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::parse_http_date(text), std::nullopt);
  }
}

}  // namespace
