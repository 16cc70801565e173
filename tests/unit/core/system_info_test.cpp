/*
 * Checks the C library version against confstr's answer, and the kernel release only for being
 * present and not empty.
 */
#include "core/system_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

TEST(system_info, reports_the_running_kernel_and_c_library) {
  const auto release = core::kernel_release();
  ASSERT_TRUE(release.has_value());
  EXPECT_FALSE(release->empty());

  // confstr names the same library as "glibc 2.36".
  char text[64] = {};
  ASSERT_GT(::confstr(_CS_GNU_LIBC_VERSION, text, sizeof text), 0u);
  EXPECT_EQ("glibc " + core::libc_version(), text);
}

}  // namespace
