#include "core/error_code.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace {

TEST(retry_after_signal, repeats_only_what_a_signal_interrupted) {
  const struct {
    const char* name;
    int interruptions;
    int final_errno;  ///< 0: the last call succeeds
    int expected;
  } cases[] = {
      {"success at once", 0, 0, 7},
      {"success after interruptions", 3, 0, 7},
      {"another failure", 2, EIO, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int result = core::retry_after_signal(-1, [&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      if (c.final_errno != 0) {
        errno = c.final_errno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(calls, c.interruptions + 1);
    if (c.final_errno != 0) {
      EXPECT_EQ(errno, c.final_errno);
    }
  }
}

TEST(result, holds_the_value_or_the_error) {
  core::result<std::unique_ptr<std::string>> value = std::make_unique<std::string>("text");
  ASSERT_TRUE(value);
  EXPECT_FALSE(value.error());
  EXPECT_EQ(**value, "text");
  EXPECT_EQ(value->get()->size(), 4u);

  const core::result<int> error = core::errno_code(ENOENT);
  EXPECT_FALSE(error);
  EXPECT_EQ(error.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(&error.error().category(), &std::generic_category());
}

}  // namespace
