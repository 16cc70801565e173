#include "core/http_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using core::http_error;

TEST(http_error, is_an_error_code_of_its_own_category_with_the_numbers_operators_see) {
  const struct {
    http_error error;
    int value;
    const char* message;
  } cases[] = {
      {http_error::connection_failure, 1, "connection failure"},
      {http_error::network_receive_error, 6, "network receive error"},
      {http_error::operation_timedout, 8, "operation timed out"},
      {http_error::proxy_failure, 19, "proxy failure"},
      {http_error::unknown_error, 1000, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::error_code code = c.error;
    EXPECT_TRUE(code);
    EXPECT_EQ(code.value(), c.value);
    EXPECT_EQ(code.category(), core::http_category());
    EXPECT_EQ(code.message(), c.message);
    // Not to be mistaken for the errno of the same number.
    EXPECT_NE(code, std::error_code(c.value, std::generic_category()));
  }
  EXPECT_STREQ(core::http_category().name(), "http");
}

}  // namespace
