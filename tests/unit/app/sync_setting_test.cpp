/*
 * Checks how the sync mode is read from the FENNIK_SYNC environment variable: each row sets or
 * removes the variable in this process, then expects either a mode or an exception with a fixed
 * text.
 */
#include "app/sync_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

TEST(sync_mode_from_environment, takes_0_and_1_and_refuses_anything_else) {
  const struct {
    std::optional<std::string> value;
    std::optional<cli::sync_mode> expected;  ///< none: refused
  } cases[] = {
      {std::nullopt, cli::sync_mode::sync},
      {"", cli::sync_mode::sync},
      {"1", cli::sync_mode::sync},
      {"0", cli::sync_mode::skip},
      {"2", std::nullopt},
      {"yes", std::nullopt},
      {"00", std::nullopt},
      {" 0", std::nullopt},
      {"0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("FENNIK_SYNC", c.value->c_str(), 1);
    } else {
      ::unsetenv("FENNIK_SYNC");
    }
    if (c.expected) {
      EXPECT_EQ(cli::sync_mode_from_environment(), *c.expected);
      continue;
    }
    try {
      (void)cli::sync_mode_from_environment();
      // A call that returns instead of throwing has to be failed by hand, since the catch block
      // would be skipped and the row would pass.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "The value of FENNIK_SYNC is neither 0 nor 1");
    }
  }
  ::unsetenv("FENNIK_SYNC");
}

}  // namespace
