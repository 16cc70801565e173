#include "core/confined_directory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using core::fs::confined_directory;
namespace stdfs = std::filesystem;

class confined_directory_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    stdfs::create_directory(path("root"));
    stdfs::create_directory(path("outside"));
    test_support::write_file(path("outside/file"), "untouched");
  }

  confined_directory open_root(confined_directory::resolution how) {
    confined_directory root;
    EXPECT_FALSE(confined_directory::open(path("root"), root, how));
    return root;
  }

  std::error_code write(confined_directory& root, const std::string& relative) {
    core::unique_fd fd;
    bool created = false;
    const std::error_code ec = root.open_file_for_write(relative, 0600, fd, created);
    if (!ec) {
      EXPECT_EQ(::write(fd.get(), "new", 3), 3);
    } else {
      EXPECT_FALSE(fd);
    }
    return ec;
  }

  /// Everything outside the root is as SetUp left it.
  void expect_outside_unchanged() {
    EXPECT_EQ(test_support::read_file(path("outside/file")), "untouched");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path("outside")), {}), 1);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path()), {}), 2);
  }
};

const confined_directory::resolution resolutions[] = {
    confined_directory::resolution::kernel_beneath,
    confined_directory::resolution::component_walk,
};

TEST_F(confined_directory_test, creates_directories_files_and_links_inside) {
  for (const auto how : resolutions) {
    SCOPED_TRACE(static_cast<int>(how));
    stdfs::remove_all(path("root/a"));
    confined_directory root = open_root(how);
    ASSERT_NO_ERROR(root.create_directories("a/b/c"));
    ASSERT_NO_ERROR(root.create_directories("/a//b/./c"));
    ASSERT_NO_ERROR(write(root, "a/b/c/file"));
    ASSERT_NO_ERROR(root.create_link("../../../outside/file", "a/b/link"));
    EXPECT_EQ(test_support::read_file(path("root/a/b/c/file")), "new");
    EXPECT_EQ(stdfs::read_symlink(path("root/a/b/link")), "../../../outside/file");
    EXPECT_EQ(root.create_link("x", "a/b/link"), std::errc::file_exists);
    EXPECT_EQ(root.create_directories("a/b/c/file/d"), std::errc::not_a_directory);
  }
}

TEST_F(confined_directory_test, names_that_leave_are_refused_with_exdev) {
  stdfs::create_directory(path("root/sub"));
  stdfs::create_directory_symlink(path("outside"), path("root/absolute"));
  stdfs::create_directory_symlink("../outside", path("root/climbing"));
  stdfs::create_directory_symlink("../../outside", path("root/sub/out"));
  stdfs::create_symlink(path("outside/file"), path("root/file_link"));
  for (const auto how : resolutions) {
    SCOPED_TRACE(static_cast<int>(how));
    confined_directory root = open_root(how);
    for (const char* name : {"../escape", "sub/../../escape", "absolute/new", "climbing/new",
                             "sub/out/new", "file_link", "absolute/file"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(write(root, name), std::errc::cross_device_link);
      EXPECT_EQ(root.create_directories(std::string(name) + "/d"), std::errc::cross_device_link);
      EXPECT_EQ(root.create_link("target", std::string(name) + "/l"), std::errc::cross_device_link);
    }
    expect_outside_unchanged();
  }
}

// The kernel reads a name only up to its first NUL byte: "..\0/escape"
// would be resolved as "../escape" while the checks saw no "..".
TEST_F(confined_directory_test, names_holding_a_nul_byte_are_refused) {
  using namespace std::string_literals;
  stdfs::create_directory(path("root/sub"));
  for (const auto how : resolutions) {
    SCOPED_TRACE(static_cast<int>(how));
    confined_directory root = open_root(how);
    for (const std::string& name : {"..\0/escape"s, "sub/..\0/escape"s, "a\0b"s, "sub/\0"s}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(write(root, name), std::errc::invalid_argument);
      EXPECT_EQ(root.create_directories(name + "/d"), std::errc::invalid_argument);
      EXPECT_EQ(root.create_link("target", name + "/l"), std::errc::invalid_argument);
    }
    expect_outside_unchanged();
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path("root")), {}), 1);
  }
}

TEST_F(confined_directory_test, links_that_stay_inside_are_followed_by_the_kernel_only) {
  stdfs::create_directory(path("root/real"));
  stdfs::create_directory_symlink("real", path("root/alias"));
  confined_directory beneath = open_root(confined_directory::resolution::kernel_beneath);
  ASSERT_NO_ERROR(write(beneath, "alias/file"));
  EXPECT_EQ(test_support::read_file(path("root/real/file")), "new");

  confined_directory walking = open_root(confined_directory::resolution::component_walk);
  EXPECT_EQ(write(walking, "alias/other"), std::errc::cross_device_link);
  EXPECT_FALSE(stdfs::exists(path("root/real/other")));
}

}  // namespace
