/*
 * Exercises directory handles and the free functions that work on their descriptors: syncing,
 * opening, creating, renaming, removing, locking and comparing identities. The cases start from
 * the fixture's open handle dir_, and set the scene with plain system calls on the same paths, so
 * the state under test does not depend on the calls being checked. A file outside that directory,
 * holding "keep", shows whether an operation went through a link. Expected refusals are compared
 * by error condition, and a false error code means success.
 */
#include "core/directory_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/error_code.h"
#include "support/directory_fixture.h"
#include "support/test_support.h"

namespace {

using test_support::exists_no_follow;
using test_support::read_file;
using test_support::write_file;
namespace other_users = test_support::other_users;

class directory_handle_test : public test_support::directory_fixture {};

// A path-only descriptor cannot itself be passed to fsync on Linux, so the handle has to reach the
// directory some other way for its sync to succeed. The handle that was never opened has nothing
// to sync and must say so.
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
  // The same link opens once following is asked for, which shows that the refusal above came from
  // the rule about links and not from a broken target.
  EXPECT_NO_ERROR(cwd().open_directory(path("link"), result, core::fs::open_option::follow_link));
  EXPECT_EQ(dir_.open_directory("to_dir", result), std::errc::not_a_directory);
  EXPECT_EQ(dir_.open_path("to_dir", result), std::errc::not_a_directory);
  core::unique_fd file;
  // These two dispositions would accept an existing file, so the link itself has to cause the
  // refusal. With create_always, a followed link would also empty the file outside, which the
  // final read of "keep" would reveal.
  for (const auto disposition : {core::fs::creation_disposition::create_always,
                                 core::fs::creation_disposition::open_existing}) {
    EXPECT_EQ(dir_.open_file("to_file", file, disposition, core::fs::fa_write),
              std::errc::too_many_symbolic_link_levels);
  }
  // Exclusive creation fails on a name that is taken, whatever holds it, so the link is reported
  // as an existing file and not as a link error.
  EXPECT_EQ(dir_.open_file("to_file", file, core::fs::creation_disposition::create_new,
                           core::fs::fa_write),
            std::errc::file_exists);
  EXPECT_EQ(dir_.create_directory("to_dir", 0700), std::errc::file_exists);
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
}

// The lock belongs to the open file description and not to the process: a second open of the same
// directory conflicts even within this one test. Closing the first handle releases its lock, with
// no separate unlock, and the second handle can then take it.
TEST_F(directory_handle_test, one_lock_per_directory_whoever_opens_it) {
  core::fs::directory_handle other;
  ASSERT_NO_ERROR(cwd().open_directory(path("dir"), other));
  ASSERT_NO_ERROR(core::fs::lock_exclusively(dir_.descriptor()));
  EXPECT_EQ(core::fs::lock_exclusively(other.descriptor()), std::errc::operation_would_block);
  ASSERT_NO_ERROR(dir_.close());
  EXPECT_NO_ERROR(core::fs::lock_exclusively(other.descriptor()));
}

TEST_F(directory_handle_test, a_shared_lock_is_refused_while_a_run_holds_it_and_keeps_runs_out) {
  // Each call opens the directory anew. Duplicated descriptors would share one open file
  // description, and with it one lock, so no conflict could appear between them.
  const auto open = [this] {
    core::fs::directory_handle handle;
    EXPECT_NO_ERROR(cwd().open_directory(path("dir"), handle));
    return handle;
  };
  core::fs::directory_handle run = open();
  core::fs::directory_handle reader = open();
  core::fs::directory_handle second_reader = open();

  ASSERT_NO_ERROR(core::fs::lock_exclusively(run.descriptor()));
  EXPECT_EQ(core::fs::lock_shared(reader.descriptor()), std::errc::operation_would_block);
  // The exclusive lock has to go first, or the shared locks below would be refused as the one
  // above was.
  ASSERT_NO_ERROR(run.close());

  // Readers share it; a run cannot start while one reads.
  ASSERT_NO_ERROR(core::fs::lock_shared(reader.descriptor()));
  EXPECT_NO_ERROR(core::fs::lock_shared(second_reader.descriptor()));
  core::fs::directory_handle next_run = open();
  EXPECT_EQ(core::fs::lock_exclusively(next_run.descriptor()), std::errc::operation_would_block);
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
  // The first directory is moved and not removed, so it still exists when its successor is made.
  // The file system therefore cannot give the new one the same inode number, and the two
  // identities must differ.
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  ASSERT_NO_ERROR(dir_.identity("sub", named));
  EXPECT_NE(opened, named);
  using core::fs::entry_kind;
  EXPECT_EQ(dir_.remove("sub", entry_kind::file), std::errc::is_a_directory);
  EXPECT_NO_ERROR(dir_.remove("sub", entry_kind::directory));
  // The entry is already gone here: removing a missing name counts as success unless the caller
  // asks for it to be reported, as the next call does.
  EXPECT_NO_ERROR(dir_.remove("sub", entry_kind::directory));
  EXPECT_EQ(dir_.remove("sub", entry_kind::directory, core::fs::missing_entry::reported),
            std::errc::no_such_file_or_directory);
}

TEST_F(directory_handle_test, files_beside_a_target_are_opened_relative_to_their_directory) {
  namespace fs = core::fs;
  // Opening, renaming, removing and querying entries must all be possible through a const handle.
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
  // Opening a FIFO for reading alone normally waits until a writer appears, so a blocking open
  // would hang the test at this line instead of failing it.
  EXPECT_EQ(dir.open_file("fifo", fd, disposition::open_existing, fs::fa_read),
            std::errc::invalid_argument);
  EXPECT_EQ(dir.open_file("file", fd, disposition::create_new, read_write, 0644),
            std::errc::file_exists);
  // None of the refused opens may leave a descriptor behind.
  EXPECT_FALSE(fd);

  ASSERT_FALSE(dir.open_file("new", fd, disposition::create_new, read_write, 0600));
  ASSERT_FALSE(fs::write_native_file(fd.get(), "package", 7));
  // A second open file description cannot take the lock the first holds.
  ASSERT_FALSE(fs::lock_exclusively(fd.get()));
  core::unique_fd other;
  ASSERT_FALSE(dir.open_file("new", other, disposition::open_existing, read_write));
  EXPECT_EQ(fs::lock_exclusively(other.get()), std::errc::operation_would_block);
  // Closing the second descriptor leaves the lock with the first, which stays open through the
  // rename below.
  other.reset();

  // A rename replaces the link, not its target.
  ASSERT_NO_ERROR(dir.rename("new", "link"));
  EXPECT_EQ(read_file(path("dir/link")), "package");
  EXPECT_EQ(read_file(path("dir/file")), "old");
  fs::file_status st;
  ASSERT_NO_ERROR(dir.status("link", st));
  EXPECT_EQ(st.type, fs::file_type::regular_file);
  EXPECT_EQ(st.size, 7u);

  // The descriptor follows the file through the rename, so these writes show up under "link".
  // Emptying must also bring the write position back to the start: left at 7 after "package", it
  // would make the file seven zero bytes followed by "x".
  ASSERT_FALSE(fs::empty_file(fd.get()));
  ASSERT_FALSE(fs::write_native_file(fd.get(), "x", 1));
  ASSERT_FALSE(fs::sync_file(fd.get()));
  EXPECT_EQ(read_file(path("dir/link")), "x");

  ASSERT_NO_ERROR(dir.remove("link", fs::entry_kind::file));
  // A missing entry is told in two ways, by the error and by the type file_not_found, whereas a
  // dangling link is an entry in its own right and gives no error.
  EXPECT_EQ(dir.status("link", st), std::errc::no_such_file_or_directory);
  EXPECT_EQ(st.type, fs::file_type::file_not_found);
  ASSERT_EQ(::symlink("nowhere", path("dir/dangling").c_str()), 0);
  ASSERT_NO_ERROR(dir.status("dangling", st));
  EXPECT_EQ(st.type, fs::file_type::symlink_file);
}

TEST_F(directory_handle_test, directories_made_on_the_way_are_the_users_own) {
  namespace fs = core::fs;
  ASSERT_EQ(::mkdir(path("dir/own").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(path("dir/open").c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask, so chmod is needed to be sure of 0777.
  ASSERT_EQ(::chmod(path("dir/open").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dir/link").c_str()), 0);
  write_file(path("dir/file"), "x");
  // Giving a directory to another user takes privilege. Without it the directory is not made, and
  // the loop skips the "theirs" case.
  if (other_users::can_give_away()) {
    ASSERT_EQ(::mkdir(path("dir/theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("dir/theirs").c_str(), other_users::nobody, other_users::nobody), 0);
  }
  // An existing directory is accepted without having the requested mode: "own" is made with 0750
  // while 0700 is asked for. Mode 0777, another owner, a link or a plain file is refused.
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
    // Starts as the opposite of the expected answer, so a call that never sets it fails the check:
    // for "new" it begins false and must become true.
    bool made = !c.made;
    const std::error_code ec = dir_.make_directory(c.name, 0700, made_directory, made);
    // Two error codes are equal only if value and category both match. Success is therefore
    // spelled as a default error code, because make_error_code of a zero errc would carry the
    // generic category and differ from it.
    EXPECT_EQ(ec, c.error == std::errc() ? std::error_code() : std::make_error_code(c.error));
    EXPECT_EQ(made_directory.is_open(), !ec);
    if (!ec) {
      EXPECT_EQ(made, c.made);
    }
  }
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
  EXPECT_EQ(read_file(path("dir/file")), "x");
}

// Close-on-exec belongs to the descriptor and non-blocking mode to the open file description,
// hence the two different fcntl queries.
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
  // Append mode decides the result: the file holds "x", and a write starting at position 0 would
  // leave "y" instead of "xy".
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

}  // namespace
