#include "core/directory_handle.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "support/test_support.h"

namespace {

using test_support::exists_no_follow;
using test_support::read_file;
using test_support::write_file;

class directory_handle_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
    write_file(path("outside/keep"), "keep");
    ASSERT_NO_ERROR(cwd().open_directory(path("dir"), dir_));
  }

  static const core::fs::directory_handle& cwd() { return core::fs::directory_handle::current(); }

  core::fs::directory_handle dir_;
};

TEST_F(directory_handle_test, a_directory_syncs_whether_open_for_reading_or_path_only) {
  core::fs::directory_handle path_only;
  ASSERT_NO_ERROR(cwd().open_path(path("dir"), path_only));
  EXPECT_NO_ERROR(dir_.sync());
  EXPECT_NO_ERROR(path_only.sync());
  EXPECT_NO_ERROR(cwd().sync());
  EXPECT_EQ(core::fs::directory_handle().sync(), std::errc::bad_file_descriptor);
}

TEST_F(directory_handle_test, names_that_are_links_are_never_followed) {
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/keep").c_str(), path("dir/to_file").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("link").c_str()), 0);

  core::fs::directory_handle result;
  // A link where a directory is expected is "not a directory".
  EXPECT_EQ(cwd().open_directory(path("link"), result), std::errc::not_a_directory);
  EXPECT_NO_ERROR(cwd().open_directory(path("link"), result, core::fs::open_option::follow_link));
  EXPECT_EQ(dir_.open_directory("to_dir", result), std::errc::not_a_directory);
  EXPECT_EQ(dir_.open_path("to_dir", result), std::errc::not_a_directory);
  core::unique_fd file;
  for (const auto disposition : {core::fs::creation_disposition::create_always,
                                 core::fs::creation_disposition::open_existing}) {
    EXPECT_EQ(dir_.open_file("to_file", file, disposition, core::fs::fa_write),
              std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(dir_.open_file("to_file", file, core::fs::creation_disposition::create_new,
                           core::fs::fa_write),
            std::errc::file_exists);
  EXPECT_EQ(dir_.create_directory("to_dir", 0700), std::errc::file_exists);
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
}

TEST_F(directory_handle_test, removing_contents_keeps_the_directory_and_what_links_name) {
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
TEST_F(directory_handle_test, removing_contents_never_climbs_where_it_did_not_come_from) {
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

TEST_F(directory_handle_test, one_lock_per_directory_whoever_opens_it) {
  core::fs::directory_handle other;
  ASSERT_NO_ERROR(cwd().open_directory(path("dir"), other));
  ASSERT_NO_ERROR(core::fs::lock_exclusively(dir_.descriptor()));
  EXPECT_EQ(core::fs::lock_exclusively(other.descriptor()), std::errc::operation_would_block);
  ASSERT_NO_ERROR(dir_.close());
  EXPECT_NO_ERROR(core::fs::lock_exclusively(other.descriptor()));
}

TEST_F(directory_handle_test, entries_are_identified_by_what_they_are_not_their_names) {
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  core::fs::directory_handle sub;
  ASSERT_NO_ERROR(dir_.open_directory("sub", sub));
  core::fs::unique_id opened, named;
  ASSERT_NO_ERROR(core::fs::identity(sub.descriptor(), opened));
  ASSERT_NO_ERROR(dir_.identity("sub", named));
  EXPECT_EQ(opened, named);
  // Another directory under the same name is another directory.
  ASSERT_EQ(::rename(path("dir/sub").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  ASSERT_NO_ERROR(dir_.identity("sub", named));
  EXPECT_NE(opened, named);
  using core::fs::entry_kind;
  EXPECT_EQ(dir_.remove("sub", entry_kind::file), std::errc::is_a_directory);
  EXPECT_NO_ERROR(dir_.remove("sub", entry_kind::directory));
  EXPECT_NO_ERROR(dir_.remove("sub", entry_kind::directory));
  EXPECT_EQ(dir_.remove("sub", entry_kind::directory, core::fs::missing_entry::reported),
            std::errc::no_such_file_or_directory);
}

TEST_F(directory_handle_test, files_beside_a_target_are_opened_relative_to_their_directory) {
  namespace fs = core::fs;
  const fs::directory_handle& dir = dir_;
  write_file(path("dir/file"), "old");
  ASSERT_EQ(::symlink(path("dir/file").c_str(), path("dir/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("dir/fifo").c_str(), 0600), 0);
  constexpr unsigned read_write = fs::fa_read | fs::fa_write;
  using disposition = fs::creation_disposition;

  core::unique_fd fd;
  // Never through a link, never a FIFO (and without blocking on it).
  EXPECT_EQ(dir.open_file("link", fd, disposition::open_existing, read_write),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.open_file("fifo", fd, disposition::open_existing, read_write),
            std::errc::invalid_argument);
  EXPECT_EQ(dir.open_file("fifo", fd, disposition::open_existing, fs::fa_read),
            std::errc::invalid_argument);
  EXPECT_EQ(dir.open_file("file", fd, disposition::create_new, read_write, 0644),
            std::errc::file_exists);
  EXPECT_FALSE(fd);

  ASSERT_FALSE(dir.open_file("new", fd, disposition::create_new, read_write, 0600));
  ASSERT_FALSE(fs::write_native_file(fd.get(), "package", 7));
  // A second open file description cannot take the lock the first holds.
  ASSERT_FALSE(fs::lock_exclusively(fd.get()));
  core::unique_fd other;
  ASSERT_FALSE(dir.open_file("new", other, disposition::open_existing, read_write));
  EXPECT_EQ(fs::lock_exclusively(other.get()), std::errc::operation_would_block);
  other.reset();

  // A rename replaces the link, not its target.
  ASSERT_NO_ERROR(dir.rename("new", "link"));
  EXPECT_EQ(read_file(path("dir/link")), "package");
  EXPECT_EQ(read_file(path("dir/file")), "old");
  fs::file_status st;
  ASSERT_NO_ERROR(dir.status("link", st));
  EXPECT_EQ(st.type, fs::file_type::regular_file);
  EXPECT_EQ(st.size, 7u);

  ASSERT_FALSE(fs::empty_file(fd.get()));
  ASSERT_FALSE(fs::write_native_file(fd.get(), "x", 1));
  ASSERT_FALSE(fs::sync_file(fd.get()));
  EXPECT_EQ(read_file(path("dir/link")), "x");

  ASSERT_NO_ERROR(dir.remove("link", fs::entry_kind::file));
  EXPECT_EQ(dir.status("link", st), std::errc::no_such_file_or_directory);
  EXPECT_EQ(st.type, fs::file_type::file_not_found);
  ASSERT_EQ(::symlink("nowhere", path("dir/dangling").c_str()), 0);
  ASSERT_NO_ERROR(dir.status("dangling", st));
  EXPECT_EQ(st.type, fs::file_type::symlink_file);
}

}  // namespace

namespace other_users {

constexpr uid_t nobody = 65534;

bool can_give_away() { return ::geteuid() == 0; }

}  // namespace other_users

TEST_F(directory_handle_test, walks_follow_only_what_no_other_user_can_change) {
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

TEST_F(directory_handle_test, ancestors_that_others_can_rename_in_are_found) {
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

TEST_F(directory_handle_test, directories_made_on_the_way_are_the_users_own) {
  namespace fs = core::fs;
  ASSERT_EQ(::mkdir(path("dir/own").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(path("dir/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("dir/open").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/link").c_str()), 0);
  write_file(path("dir/file"), "x");
  if (other_users::can_give_away()) {
    ASSERT_EQ(::mkdir(path("dir/theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("dir/theirs").c_str(), other_users::nobody, other_users::nobody), 0);
  }
  const struct {
    const char* name;
    std::errc error;
    bool made;
  } cases[] = {
      {"new", std::errc(), true},
      {"own", std::errc(), false},
      {"open", std::errc::file_exists, false},
      {"link", std::errc::file_exists, false},
      {"file", std::errc::file_exists, false},
      {"theirs", std::errc::file_exists, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "theirs" && !other_users::can_give_away()) continue;
    fs::directory_handle made_directory;
    bool made = !c.made;
    const std::error_code ec = dir_.make_directory(c.name, 0700, made_directory, made);
    EXPECT_EQ(ec, c.error == std::errc() ? std::error_code() : std::make_error_code(c.error));
    EXPECT_EQ(made_directory.is_open(), !ec);
    if (!ec) {
      EXPECT_EQ(made, c.made);
    }
  }
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
  EXPECT_EQ(read_file(path("dir/file")), "x");
}

// A rollback runs when the run failed, maybe for want of descriptors: what
// was set aside before is enough to empty a deep tree with none left.
TEST_F(directory_handle_test, a_reserve_empties_a_tree_with_no_descriptor_left) {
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

namespace {

bool is_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The one opener: what it opens by default, and what each option relaxes.
TEST_F(directory_handle_test, open_file_options_decide_what_may_be_opened) {
  namespace fs = core::fs;
  using fs::open_option;
  write_file(path("dir/file"), "x");
  ASSERT_EQ(::symlink("file", path("dir/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("dir/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  const struct {
    const char* name;
    open_option options;
    std::errc error;  ///< std::errc() for success
  } cases[] = {
      {"file", open_option::none, std::errc()},
      {"link", open_option::none, std::errc::too_many_symbolic_link_levels},
      {"link", open_option::follow_link, std::errc()},
      // Never waited for: refused, or opened at once with any_type.
      {"fifo", open_option::none, std::errc::invalid_argument},
      {"fifo", open_option::any_type, std::errc()},
      {"sub", open_option::none, std::errc::invalid_argument},
      {"sub", open_option::any_type, std::errc()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<unsigned>(c.options)));
    core::unique_fd fd;
    const std::error_code ec = dir_.open_file(c.name, fd, fs::creation_disposition::open_existing,
                                              fs::fa_read, 0, c.options);
    EXPECT_EQ(ec, c.error == std::errc() ? std::error_code() : std::make_error_code(c.error));
    EXPECT_EQ(static_cast<bool>(fd), !ec);
    if (fd) {
      // What was opened without waiting reads and writes as usual.
      EXPECT_FALSE(is_nonblocking(fd.get()));
      EXPECT_TRUE(is_close_on_exec(fd.get()));
    }
  }

  core::unique_fd fd;
  ASSERT_NO_ERROR(dir_.open_file("file", fd, fs::creation_disposition::open_existing, fs::fa_write,
                                 0, open_option::child_inherit | open_option::append));
  EXPECT_FALSE(is_close_on_exec(fd.get()));
  ASSERT_NO_ERROR(fs::write_native_file(fd.get(), "y", 1));
  EXPECT_EQ(read_file(path("dir/file")), "xy");
  // Created exclusively, a file is new and regular: nothing more to check.
  ASSERT_NO_ERROR(
      dir_.open_file("new", fd, fs::creation_disposition::create_new, fs::fa_write, 0600));
  EXPECT_FALSE(is_nonblocking(fd.get()));
}

// The one remover, with the two ways the path function asks for.
TEST_F(directory_handle_test, remove_contents_keeps_special_files_or_stops_when_asked) {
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
