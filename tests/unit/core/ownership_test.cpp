#include "core/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/directory_handle.h"
#include "support/directory_fixture.h"
#include "support/test_support.h"

namespace {

using test_support::write_file;
namespace other_users = test_support::other_users;

class ownership_test : public test_support::directory_fixture {};

TEST_F(ownership_test, walks_follow_only_what_no_other_user_can_change) {
  namespace fs = core::fs;
  // open: other-write without sticky; shared: like /tmp.
  ASSERT_EQ(::mkdir(path("dir/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("dir/open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(path("dir/shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("dir/shared").c_str(), 01777), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/open/mine").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/shared/mine").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/plain").c_str()), 0);
  write_file(path("dir/file"), "x");
  if (other_users::can_give_away()) {
    ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/shared/theirs").c_str()), 0);
    ASSERT_EQ(::lchown(path("dir/shared/theirs").c_str(), other_users::nobody, other_users::nobody),
              0);
  }

  const struct {
    std::string path;
    std::errc error;  ///< std::errc() for success
    std::vector<std::string> rest;
    std::string reached;
  } cases[] = {
      {path("dir/plain"), std::errc(), {}, path("outside")},
      {path("dir/shared/mine/"), std::errc(), {}, path("outside")},
      {path("dir/./open/../plain"), std::errc(), {}, path("outside")},
      {path("dir/open/mine/keep"),
       std::errc::operation_not_permitted,
       {"mine", "keep"},
       path("dir/open")},
      {path("dir/shared/theirs"),
       std::errc::operation_not_permitted,
       {"theirs"},
       path("dir/shared")},
      {path("dir/missing/a/../b"),
       std::errc::no_such_file_or_directory,
       {"missing", "a", "..", "b"},
       path("dir")},
      {path("dir/file/x"), std::errc::not_a_directory, {"file", "x"}, path("dir")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path.find("theirs") != std::string::npos && !other_users::can_give_away()) continue;
    const fs::directory_walk_t walk = fs::walk_directories(c.path);
    EXPECT_EQ(walk.error,
              c.error == std::errc() ? std::error_code() : std::make_error_code(c.error));
    EXPECT_EQ(walk.rest, c.rest);
    ASSERT_TRUE(walk.directory.is_open());
    fs::unique_id reached;
    ASSERT_NO_ERROR(fs::identity(walk.directory.descriptor(), reached));
    struct stat expected {};
    ASSERT_EQ(::stat(c.reached.c_str(), &expected), 0);
    EXPECT_EQ(reached, (fs::unique_id{expected.st_dev, expected.st_ino}));
  }
}

TEST_F(ownership_test, ancestors_that_others_can_rename_in_are_found) {
  namespace fs = core::fs;
  ASSERT_EQ(::mkdir(path("dir/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("dir/a/b").c_str(), 0755), 0);
  fs::directory_handle b;
  ASSERT_NO_ERROR(cwd().open_directory(path("dir/a/b"), b));
  const struct {
    mode_t a_mode;
    bool found;
  } cases[] = {{0755, false}, {0775, false}, {01777, false}, {0777, true}, {0757, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a_mode);
    ASSERT_EQ(::chmod(path("dir/a").c_str(), c.a_mode), 0);
    bool found = !c.found;
    ASSERT_NO_ERROR(b.find_replaceable_ancestor(found));
    EXPECT_EQ(found, c.found);
  }
  ASSERT_EQ(::chmod(path("dir/a").c_str(), 0755), 0);
}

}  // namespace
