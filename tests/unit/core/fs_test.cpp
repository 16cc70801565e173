#include "core/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace fs = core::fs;
using core::small_vector;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

namespace {

std::string str(const core::small_vector_impl<char>& v) { return {v.data(), v.size()}; }

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(fs_path, make_absolute_against_a_given_directory) {
  const struct {
    const char* current;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/home/u", "inst", "/home/u/inst"},  {"/home/u", "../inst", "/home/u/../inst"},
      {"/home/u/", "inst", "/home/u/inst"}, {"/home/u", "/abs", "/abs"},
      {"/home/u", "//net", "//net/home/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    small_vector<char, 128> path{std::string_view(c.path)};
    fs::make_absolute(c.current, path);
    EXPECT_EQ(str(path), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Status and access

class fs_test : public test_support::temp_dir_test {};

TEST_F(fs_test, status_of_files_links_and_missing_paths) {
  const std::string file = path("file");
  write_file(file, "12345");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_NO_ERROR(fs::create_link("file", path("link")));

  fs::file_status st;
  ASSERT_NO_ERROR(fs::status(file, st));
  EXPECT_EQ(st.type, fs::file_type::regular_file);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.permissions, 0640);
  EXPECT_EQ(st.link_count, 1u);
  EXPECT_EQ(st.uid, ::geteuid());
  EXPECT_EQ(st.access_time_ns, 0u);

  fs::file_status through_link, of_link;
  ASSERT_NO_ERROR(fs::status(path("link"), through_link));
  ASSERT_NO_ERROR(fs::status(path("link"), of_link, /*follow=*/false));
  EXPECT_EQ(through_link.id(), st.id());
  EXPECT_EQ(of_link.type, fs::file_type::symlink_file);
  EXPECT_NE(of_link.id(), st.id());

  int fd = -1;
  ASSERT_NO_ERROR(fs::open_file_for_read(file, fd));
  fs::file_status of_descriptor;
  ASSERT_NO_ERROR(fs::status(fd, of_descriptor));
  EXPECT_EQ(of_descriptor.id(), st.id());
  EXPECT_EQ(of_descriptor.size, 5u);
  EXPECT_NO_ERROR(fs::close_file(fd));

  fs::file_status missing;
  const std::error_code ec = fs::status(path("missing"), missing);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(&ec.category(), &std::generic_category());
  EXPECT_EQ(missing.type, fs::file_type::file_not_found);
  EXPECT_EQ(missing.permissions, fs::perms_not_known);
  EXPECT_EQ(missing.size, 0u);

  fs::file_status not_a_directory;
  EXPECT_EQ(fs::status(file + "/x", not_a_directory), std::errc::not_a_directory);
  EXPECT_EQ(not_a_directory.type, fs::file_type::status_error);
}

TEST_F(fs_test, is_directory_and_access) {
  write_file(path("script"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path("script").c_str(), 0755), 0);
  write_file(path("data"), "");
  ASSERT_EQ(::chmod(path("data").c_str(), 0644), 0);

  bool result = false;
  ASSERT_NO_ERROR(fs::is_directory(path(), result));
  EXPECT_TRUE(result);
  ASSERT_NO_ERROR(fs::is_directory(path("script"), result));
  EXPECT_FALSE(result);
  EXPECT_EQ(fs::is_directory(path("missing"), result), std::errc::no_such_file_or_directory);

  EXPECT_NO_ERROR(fs::access(path("data"), fs::access_mode::exist));
  EXPECT_NO_ERROR(fs::access(path("data"), fs::access_mode::write));
  EXPECT_NO_ERROR(fs::access(path("script"), fs::access_mode::execute));
  EXPECT_EQ(fs::access(path("data"), fs::access_mode::execute), std::errc::permission_denied);
  EXPECT_EQ(fs::access(path(), fs::access_mode::execute), std::errc::permission_denied);
  EXPECT_EQ(fs::access(path("missing"), fs::access_mode::exist),
            std::errc::no_such_file_or_directory);
}

// ---------------------------------------------------------------------------
// Creation and removal

/// Sets the process umask for the scope of one test.
class umask_scope {
 public:
  explicit umask_scope(mode_t mask) : old_(::umask(mask)) {}
  ~umask_scope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(fs_test, create_directory_reports_existing_only_when_asked) {
  ASSERT_NO_ERROR(fs::create_directory(path("d")));
  EXPECT_NO_ERROR(fs::create_directory(path("d"), /*ignore_existing=*/true));
  EXPECT_EQ(fs::create_directory(path("d"), /*ignore_existing=*/false), std::errc::file_exists);
  EXPECT_EQ(fs::create_directory(path("missing/d")), std::errc::no_such_file_or_directory);
}

TEST_F(fs_test, create_directories_over_a_partly_existing_tree) {
  const umask_scope no_mask(0);
  ASSERT_NO_ERROR(fs::create_directory(path("a"), true, 0700));
  ASSERT_NO_ERROR(fs::create_directories(path("a/b/c"), true, 0750));

  fs::file_status a, b, c;
  ASSERT_NO_ERROR(fs::status(path("a"), a));
  ASSERT_NO_ERROR(fs::status(path("a/b"), b));
  ASSERT_NO_ERROR(fs::status(path("a/b/c"), c));
  EXPECT_EQ(a.permissions, 0700);  // the existing parent is left as it was
  EXPECT_EQ(b.permissions, 0750);
  EXPECT_EQ(c.type, fs::file_type::directory_file);
  EXPECT_EQ(c.permissions, 0750);

  EXPECT_NO_ERROR(fs::create_directories(path("a/b/c"), /*ignore_existing=*/true));
  EXPECT_EQ(fs::create_directories(path("a/b/c"), /*ignore_existing=*/false),
            std::errc::file_exists);
  EXPECT_NO_ERROR(fs::create_directories(path("x/y/"), true));
  EXPECT_TRUE(exists_no_follow(path("x/y")));

  write_file(path("file"), "");
  EXPECT_EQ(fs::create_directories(path("file/d/e")), std::errc::not_a_directory);
}

TEST_F(fs_test, remove_takes_files_links_and_empty_directories_only) {
  write_file(path("file"), "x");
  ASSERT_NO_ERROR(fs::create_directory(path("dir")));
  write_file(path("dir/kept"), "kept");
  ASSERT_NO_ERROR(fs::create_link(path("dir"), path("link")));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_NO_ERROR(fs::create_directory(path("empty")));

  EXPECT_NO_ERROR(fs::remove(path("file")));
  EXPECT_FALSE(exists_no_follow(path("file")));

  EXPECT_NO_ERROR(fs::remove(path("link")));
  EXPECT_FALSE(exists_no_follow(path("link")));
  EXPECT_EQ(read_file(path("dir/kept")), "kept");

  EXPECT_EQ(fs::remove(path("fifo")), std::errc::operation_not_permitted);
  EXPECT_TRUE(exists_no_follow(path("fifo")));

  EXPECT_EQ(fs::remove(path("dir")), std::errc::directory_not_empty);
  EXPECT_NO_ERROR(fs::remove(path("empty")));
  EXPECT_FALSE(exists_no_follow(path("empty")));

  EXPECT_NO_ERROR(fs::remove(path("missing"), /*ignore_non_existing=*/true));
  EXPECT_EQ(fs::remove(path("missing"), /*ignore_non_existing=*/false),
            std::errc::no_such_file_or_directory);
}

TEST_F(fs_test, remove_directories_never_follows_links_out_of_the_tree) {
  ASSERT_NO_ERROR(fs::create_directories(path("outside/deep")));
  write_file(path("outside/deep/keep"), "keep");
  ASSERT_NO_ERROR(fs::create_directories(path("tree/a/b")));
  write_file(path("tree/a/b/file"), "x");
  write_file(path("tree/top"), "y");
  ASSERT_NO_ERROR(fs::create_link(path("outside"), path("tree/a/to_outside")));
  ASSERT_NO_ERROR(fs::create_link("../../outside/deep/keep", path("tree/a/to_file")));

  EXPECT_NO_ERROR(fs::remove_directories(path("tree"), /*ignore_errors=*/false));
  EXPECT_FALSE(exists_no_follow(path("tree")));
  EXPECT_EQ(read_file(path("outside/deep/keep")), "keep");
}

TEST_F(fs_test, remove_directories_of_a_link_removes_the_link_only) {
  ASSERT_NO_ERROR(fs::create_directory(path("target")));
  write_file(path("target/keep"), "keep");
  ASSERT_NO_ERROR(fs::create_link(path("target"), path("link")));

  EXPECT_NO_ERROR(fs::remove_directories(path("link"), /*ignore_errors=*/false));
  EXPECT_FALSE(exists_no_follow(path("link")));
  EXPECT_EQ(read_file(path("target/keep")), "keep");
}

TEST_F(fs_test, remove_directories_of_files_missing_paths_and_errors) {
  write_file(path("file"), "x");
  EXPECT_NO_ERROR(fs::remove_directories(path("file"), false));
  EXPECT_FALSE(exists_no_follow(path("file")));
  EXPECT_NO_ERROR(fs::remove_directories(path("missing"), false));

  // A FIFO cannot be removed: without ignore_errors the tree stays.
  ASSERT_NO_ERROR(fs::create_directories(path("tree/sub")));
  ASSERT_EQ(::mkfifo(path("tree/sub/fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs::remove_directories(path("tree"), /*ignore_errors=*/false),
            std::errc::operation_not_permitted);
  EXPECT_TRUE(exists_no_follow(path("tree/sub/fifo")));

  // With ignore_errors everything else goes and the call succeeds.
  write_file(path("tree/other"), "z");
  EXPECT_NO_ERROR(fs::remove_directories(path("tree"), /*ignore_errors=*/true));
  EXPECT_FALSE(exists_no_follow(path("tree/other")));
  EXPECT_TRUE(exists_no_follow(path("tree/sub/fifo")));
}

// ---------------------------------------------------------------------------
// Copying, opening, reading, closing

TEST_F(fs_test, copy_file_copies_across_chunks) {
  std::string contents(9 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31 % 251);
  write_file(path("from"), contents);
  write_file(path("to"), std::string(20 * 1024 * 1024, 'x'));  // longer: truncated

  ASSERT_NO_ERROR(fs::copy_file(path("from"), path("to")));
  EXPECT_TRUE(read_file(path("to")) == contents);
}

TEST_F(fs_test, copy_file_refuses_to_copy_a_file_onto_itself) {
  write_file(path("file"), "precious");
  ASSERT_NO_ERROR(fs::create_link(path("file"), path("alias")));

  EXPECT_EQ(fs::copy_file(path("file"), path("file")), std::errc::invalid_argument);
  EXPECT_EQ(fs::copy_file(path("file"), path("alias")), std::errc::invalid_argument);
  EXPECT_EQ(read_file(path("file")), "precious");

  EXPECT_EQ(fs::copy_file(path("missing"), path("new")), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(exists_no_follow(path("new")));
}

bool is_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(fs_test, open_file_dispositions_and_flags) {
  const std::string file = path("file");
  int fd = -1;

  EXPECT_EQ(fs::open_file(file, fd, fs::creation_disposition::open_existing, fs::fa_read, 0),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(fd, -1);

  ASSERT_NO_ERROR(fs::open_file(file, fd, fs::creation_disposition::create_new, fs::fa_write, 0));
  EXPECT_TRUE(is_close_on_exec(fd));
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  EXPECT_NO_ERROR(fs::close_file(fd));

  EXPECT_EQ(fs::open_file(file, fd, fs::creation_disposition::create_new, fs::fa_write, 0),
            std::errc::file_exists);

  // Appending never truncates, whatever the disposition says.
  ASSERT_NO_ERROR(fs::open_file(file, fd, fs::creation_disposition::create_always, fs::fa_write,
                                fs::of_append | fs::of_child_inherit));
  EXPECT_FALSE(is_close_on_exec(fd));
  ASSERT_EQ(::write(fd, " world", 6), 6);
  EXPECT_NO_ERROR(fs::close_file(fd));
  EXPECT_EQ(read_file(file), "hello world");

  ASSERT_NO_ERROR(fs::open_file(file, fd, fs::creation_disposition::open_always,
                                fs::fa_read | fs::fa_write, fs::of_text));
  EXPECT_EQ((::fcntl(fd, F_GETFL) & O_ACCMODE), O_RDWR);
  EXPECT_NO_ERROR(fs::close_file(fd));
  EXPECT_EQ(read_file(file), "hello world");

  ASSERT_NO_ERROR(
      fs::open_file(file, fd, fs::creation_disposition::create_always, fs::fa_write, 0));
  EXPECT_NO_ERROR(fs::close_file(fd));
  EXPECT_EQ(read_file(file), "");
}

TEST_F(fs_test, open_file_for_read_reports_the_real_path) {
  write_file(path("target"), "x");
  ASSERT_NO_ERROR(fs::create_link("target", path("link")));
  char expected[PATH_MAX];
  ASSERT_NE(::realpath(path("target").c_str(), expected), nullptr);

  int fd = -1;
  small_vector<char, 16> real_path{std::string_view("stale")};
  ASSERT_NO_ERROR(fs::open_file_for_read(path("link"), fd, fs::of_none, &real_path));
  EXPECT_EQ(str(real_path), expected);
  EXPECT_TRUE(is_close_on_exec(fd));
  EXPECT_NO_ERROR(fs::close_file(fd));
}

TEST_F(fs_test, read_native_file_and_slices) {
  write_file(path("file"), "0123456789");
  int fd = -1;
  ASSERT_NO_ERROR(fs::open_file_for_read(path("file"), fd));
  char buffer[16] = {};
  std::size_t count = 99;

  ASSERT_NO_ERROR(fs::read_native_file_slice(fd, buffer, 4, 3, count));
  EXPECT_EQ(std::string(buffer, count), "3456");
  ASSERT_NO_ERROR(fs::read_native_file(fd, buffer, sizeof buffer, count));
  EXPECT_EQ(std::string(buffer, count), "789");
  ASSERT_NO_ERROR(fs::read_native_file(fd, buffer, sizeof buffer, count));
  EXPECT_EQ(count, 0u);
  ASSERT_NO_ERROR(fs::read_native_file_slice(fd, buffer, 4, 100, count));
  EXPECT_EQ(count, 0u);
  EXPECT_NO_ERROR(fs::close_file(fd));

  EXPECT_EQ(fs::read_native_file(fd, buffer, 1, count), std::errc::bad_file_descriptor);
}

TEST_F(fs_test, syncs_succeed_on_open_files_and_directories_and_report_a_bad_descriptor) {
  const struct {
    const char* name;
    std::error_code (*sync)(int);
    bool takes_directories;
  } cases[] = {
      {"sync_file", &fs::sync_file, true},
      {"sync_all", &fs::sync_all, true},
      {"sync_file_system", &fs::sync_file_system, true},
      {"start_writeback", &fs::start_writeback, false},
  };
  write_file(path("file"), "data");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  int file = -1;
  ASSERT_NO_ERROR(fs::open_file(path("file"), file, fs::creation_disposition::open_existing,
                                fs::fa_write, fs::of_append));
  ASSERT_NO_ERROR(fs::write_native_file(file, "more", 4));
  const int directory = ::open(path("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int path_only = ::open(path("dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_GE(path_only, 0);
  int closed = -1;
  ASSERT_NO_ERROR(fs::open_file_for_read(path("file"), closed));
  const int was_open = closed;
  ASSERT_NO_ERROR(fs::close_file(closed));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_ERROR(c.sync(file));
    if (c.takes_directories) EXPECT_NO_ERROR(c.sync(directory));
    EXPECT_EQ(c.sync(was_open), std::errc::bad_file_descriptor);
    EXPECT_EQ(c.sync(-1), std::errc::bad_file_descriptor);
  }
  // A path-only descriptor names a directory without opening it.
  EXPECT_EQ(fs::sync_all(path_only), std::errc::bad_file_descriptor);
  EXPECT_EQ(fs::sync_file_system(path_only), std::errc::bad_file_descriptor);
  EXPECT_EQ(read_file(path("file")), "datamore");
  ::close(path_only);
  ::close(directory);
  EXPECT_NO_ERROR(fs::close_file(file));
}

TEST_F(fs_test, close_file_clears_the_descriptor_and_leaves_the_signal_mask) {
  sigset_t before, after;
  sigemptyset(&before);
  sigaddset(&before, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);

  write_file(path("file"), "");
  int fd = -1;
  ASSERT_NO_ERROR(fs::open_file_for_read(path("file"), fd));
  const int opened = fd;
  EXPECT_NO_ERROR(fs::close_file(fd));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(::fcntl(opened, F_GETFD), -1);  // really closed

  int closed = opened;
  EXPECT_EQ(fs::close_file(closed), std::errc::bad_file_descriptor);
  EXPECT_EQ(closed, -1);

  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_TRUE(sigismember(&after, SIGUSR2));
  EXPECT_FALSE(sigismember(&after, SIGINT));
  sigemptyset(&before);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// ---------------------------------------------------------------------------
// Current directory

class current_directory_test : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    char* real = ::realpath(path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    real_root_ = real;
    std::free(real);
  }

  test_support::current_directory_scope restore_current_directory_;
  std::string real_root_;  ///< the temporary directory without symbolic links
};

TEST_F(current_directory_test, pwd_is_used_only_when_it_names_the_current_directory) {
  ASSERT_NO_ERROR(fs::create_directory(path("real")));
  ASSERT_NO_ERROR(fs::create_directory(path("other")));
  ASSERT_NO_ERROR(fs::create_link(path("real"), path("alias")));
  ASSERT_NO_ERROR(fs::set_current_path(path("real")));
  const std::string real = real_root_ + "/real";

  const struct {
    std::optional<std::string> pwd;
    std::string expected;
  } cases[] = {
      {path("alias"), path("alias")},  // the user's spelling through a link
      {path("other"), real},
      {"real", real},  // relative
      {"", real},
      {std::nullopt, real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwd.value_or("(unset)"));
    if (c.pwd) {
      ::setenv("PWD", c.pwd->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
    small_vector<char, 8> result{std::string_view("stale")};
    ASSERT_NO_ERROR(fs::current_path(result));
    EXPECT_EQ(str(result), c.expected);
  }
}

TEST_F(current_directory_test, make_absolute_uses_the_current_directory) {
  ::unsetenv("PWD");
  ASSERT_NO_ERROR(fs::set_current_path(path()));
  small_vector<char, 128> relative{std::string_view("x/../y")};
  ASSERT_NO_ERROR(fs::make_absolute(relative));
  EXPECT_EQ(str(relative), real_root_ + "/x/../y");

  small_vector<char, 128> absolute{std::string_view("/already")};
  ASSERT_NO_ERROR(fs::make_absolute(absolute));
  EXPECT_EQ(str(absolute), "/already");

  EXPECT_EQ(fs::set_current_path(path("missing")), std::errc::no_such_file_or_directory);
}

TEST_F(current_directory_test, current_path_fails_when_the_directory_is_gone) {
  ::unsetenv("PWD");
  ASSERT_NO_ERROR(fs::create_directory(path("gone")));
  ASSERT_NO_ERROR(fs::set_current_path(path("gone")));
  ASSERT_NO_ERROR(fs::remove(path("gone")));

  small_vector<char, 8> result{std::string_view("stale")};
  EXPECT_EQ(fs::current_path(result), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(result.empty());
}

// ---------------------------------------------------------------------------
// Directory iteration

std::vector<std::pair<std::string, fs::file_type>> list(const std::string& dir,
                                                        std::error_code& ec) {
  std::vector<std::pair<std::string, fs::file_type>> entries;
  for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
    entries.emplace_back(it->path, it->type);
  }
  return entries;
}

TEST_F(fs_test, iterating_an_empty_directory_ends_at_once) {
  std::error_code ec;
  const fs::directory_iterator it(path(), ec);
  ASSERT_NO_ERROR(ec);
  EXPECT_TRUE(it == fs::directory_iterator());
  EXPECT_TRUE(list(path(), ec).empty());

  const fs::recursive_directory_iterator recursive(path(), ec);
  ASSERT_NO_ERROR(ec);
  EXPECT_TRUE(recursive == fs::recursive_directory_iterator());
}

TEST_F(fs_test, iteration_lists_every_entry_with_its_type) {
  write_file(path("file"), "");
  ASSERT_NO_ERROR(fs::create_directory(path("dir")));
  write_file(path("dir/inner"), "");
  ASSERT_NO_ERROR(fs::create_link("dir", path("link")));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  std::error_code ec;
  // Temporary file systems report the type from the directory read.
  EXPECT_THAT(list(path(), ec),
              UnorderedElementsAre(std::pair(path("file"), fs::file_type::regular_file),
                                   std::pair(path("dir"), fs::file_type::directory_file),
                                   std::pair(path("link"), fs::file_type::symlink_file),
                                   std::pair(path("fifo"), fs::file_type::fifo_file)));
  ASSERT_NO_ERROR(ec);

  // A trailing separator does not end up doubled in the entries' paths.
  EXPECT_THAT(list(path("dir") + "/", ec),
              ElementsAreArray({std::pair(path("dir/inner"), fs::file_type::regular_file)}));

  const fs::recursive_directory_iterator recursive(path(), ec);
  ASSERT_NO_ERROR(ec);
  EXPECT_FALSE(recursive == fs::recursive_directory_iterator());
}

TEST_F(fs_test, entry_status_follows_links_as_the_iterator_was_told) {
  ASSERT_NO_ERROR(fs::create_directory(path("dir")));
  ASSERT_NO_ERROR(fs::create_link(path("dir"), path("dir_link")));

  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow);
    std::error_code ec;
    fs::directory_iterator it(path(), ec, follow);
    ASSERT_NO_ERROR(ec);
    while (it != fs::directory_iterator() && it->path != path("dir_link")) it.increment(ec);
    ASSERT_FALSE(it == fs::directory_iterator());
    EXPECT_EQ(it->follow_symlinks, follow);
    fs::file_status st;
    ASSERT_NO_ERROR(it->status(st));
    EXPECT_EQ(st.type, follow ? fs::file_type::directory_file : fs::file_type::symlink_file);
  }
}

TEST_F(fs_test, iterator_copies_share_their_position) {
  write_file(path("one"), "");
  write_file(path("two"), "");
  std::error_code ec;
  fs::directory_iterator first(path(), ec);
  ASSERT_NO_ERROR(ec);
  const fs::directory_iterator copy = first;
  const std::string before = copy->path;
  first.increment(ec);
  EXPECT_NE(copy->path, before);
  EXPECT_TRUE(copy == first);
  first.increment(ec);
  EXPECT_TRUE(copy == fs::directory_iterator());
}

TEST_F(fs_test, iterating_a_missing_or_non_directory_path_fails) {
  write_file(path("file"), "");
  const struct {
    std::string path;
    std::errc expected;
  } cases[] = {
      {path("missing"), std::errc::no_such_file_or_directory},
      {path("file"), std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code ec;
    const fs::directory_iterator it(c.path, ec);
    EXPECT_EQ(ec, c.expected);
    EXPECT_TRUE(it == fs::directory_iterator());
    std::error_code recursive_ec;
    const fs::recursive_directory_iterator recursive(c.path, recursive_ec);
    EXPECT_EQ(recursive_ec, c.expected);
    EXPECT_TRUE(recursive == fs::recursive_directory_iterator());
  }
}

}  // namespace
