#include "core/directory_removal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/directory_handle.h"
#include "core/error_code.h"
#include "core/unique_fd.h"
#include "support/directory_fixture.h"
#include "support/test_support.h"

namespace {

using test_support::exists_no_follow;
using test_support::read_file;
using test_support::write_file;

class directory_removal_test : public test_support::directory_fixture {};

TEST_F(directory_removal_test, removing_contents_keeps_the_directory_and_what_links_name) {
  ASSERT_EQ(::mkdir(path("dir/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("dir/a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("dir/a/empty").c_str(), 0755), 0);
  write_file(path("dir/a/b/file"), "x");
  write_file(path("dir/top"), "x");
  ASSERT_EQ(::mkfifo(path("dir/a/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/a/b/to_outside").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/keep").c_str(), path("dir/to_keep").c_str()), 0);

  bool empty = true;
  ASSERT_NO_ERROR(dir_.is_empty(empty));
  EXPECT_FALSE(empty);
  EXPECT_NO_ERROR(dir_.remove_contents());
  ASSERT_NO_ERROR(dir_.is_empty(empty));
  EXPECT_TRUE(empty);
  EXPECT_TRUE(exists_no_follow(path("dir")));
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
}

// What the climb hook moves, once, and what the move returned.
std::string climb_moves_from;
std::string climb_moves_to;
int climb_move_result = -1;

// A rollback empties what its run made: a directory moved elsewhere while
// the walk is inside it must not lead the walk, through "..", into the
// directory it was moved to.
TEST_F(directory_removal_test, removing_contents_never_climbs_where_it_did_not_come_from) {
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  write_file(path("dir/sub/file"), "x");
  climb_moves_from = path("dir/sub");
  climb_moves_to = path("outside/sub");
  climb_move_result = -1;
  core::fs::detail::set_removal_climb_hook([] {
    if (climb_move_result != -1) return;
    climb_move_result = ::rename(climb_moves_from.c_str(), climb_moves_to.c_str());
  });
  const std::error_code ec = dir_.remove_contents();
  core::fs::detail::set_removal_climb_hook(nullptr);
  ASSERT_EQ(climb_move_result, 0);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
  EXPECT_TRUE(exists_no_follow(path("outside/sub")));
}

// A rollback runs when the run failed, maybe for want of descriptors: what
// was set aside before is enough to empty a deep tree with none left.
TEST_F(directory_removal_test, a_reserve_empties_a_tree_with_no_descriptor_left) {
  namespace fs = core::fs;
  test_support::make_deep_tree(dir_.descriptor(), 100, "d");

  fs::removal_reserve reserve;
  ASSERT_NO_ERROR(reserve.reserve());
  // UndefinedBehaviorSanitizer's type check reads /proc the first time it
  // sees an error category: let it see them while it still can.
  EXPECT_NE(core::errno_code(ENOENT), std::errc::not_a_directory);
  EXPECT_NE(std::error_code(), std::errc::not_a_directory);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<core::unique_fd> filler;
  for (;;) {
    core::unique_fd copy(::dup(0));
    if (!copy) break;
    filler.push_back(std::move(copy));
  }
  const int filled = errno;
  const std::error_code removed = dir_.remove_contents(reserve);
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(filled, EMFILE);
  EXPECT_NO_ERROR(removed);
  bool empty = false;
  ASSERT_NO_ERROR(dir_.is_empty(empty));
  EXPECT_TRUE(empty);
}

// The one remover, with the two ways the path function asks for.
TEST_F(directory_removal_test, remove_contents_keeps_special_files_or_stops_when_asked) {
  namespace fs = core::fs;
  using fs::removal_option;
  const struct {
    const char* name;
    removal_option options;
    std::errc error;  ///< std::errc() for success
    bool fifo_stays;
    bool others_go;  ///< whatever else there is, in whatever order it is read
  } cases[] = {
      {"everything", removal_option::none, std::errc(), false, true},
      {"keep special", removal_option::keep_special_files, std::errc::operation_not_permitted, true,
       true},
      {"keep special, stop",
       removal_option::keep_special_files | removal_option::stop_at_first_error,
       std::errc::operation_not_permitted, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(path("dir/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(path("dir/a/fifo").c_str(), 0600), 0);
    write_file(path("dir/a/file"), "x");
    write_file(path("dir/b"), "x");
    const std::error_code ec = dir_.remove_contents(c.options);
    EXPECT_EQ(ec, c.error == std::errc() ? std::error_code() : std::make_error_code(c.error));
    EXPECT_EQ(exists_no_follow(path("dir/a/fifo")), c.fifo_stays);
    if (c.others_go) {
      EXPECT_FALSE(exists_no_follow(path("dir/a/file")));
      EXPECT_FALSE(exists_no_follow(path("dir/b")));
    }
    EXPECT_EQ(read_file(path("outside/keep")), "keep");
    ASSERT_NO_ERROR(dir_.remove_contents());
  }
}

}  // namespace
