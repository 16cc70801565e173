#include "core/entry_inspection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

namespace fs = core::fs;

class entry_inspection_test : public test_support::temp_dir_test {
 protected:
  fs::directory_handle open(const std::string& relative = "") const {
    fs::directory_handle result;
    EXPECT_NO_ERROR(fs::directory_handle::current().open_directory(path(relative), result));
    return result;
  }
};

TEST_F(entry_inspection_test, reads_a_link_as_it_is_and_nothing_else) {
  const std::string long_target(4000, 'x');
  ASSERT_EQ(::symlink("../b c/\xff", path("odd").c_str()), 0);
  ASSERT_EQ(::symlink(long_target.c_str(), path("long").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  const fs::directory_handle directory = open();

  std::string target;
  ASSERT_NO_ERROR(fs::read_link(directory, "odd", target));
  EXPECT_EQ(target, "../b c/\xff");
  ASSERT_NO_ERROR(fs::read_link(directory, "long", target));
  EXPECT_EQ(target, long_target);
  EXPECT_EQ(fs::read_link(directory, "dir", target), std::errc::invalid_argument);
  EXPECT_EQ(fs::read_link(directory, "none", target), std::errc::no_such_file_or_directory);
  EXPECT_EQ(target, long_target);
}

}  // namespace
