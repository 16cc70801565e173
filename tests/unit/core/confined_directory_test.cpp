#include "core/confined_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
    core::fs::directory_handle directory;
    EXPECT_FALSE(core::fs::directory_handle::current().open_path(
        path("root"), directory, core::fs::open_option::follow_link));
    confined_directory root;
    EXPECT_FALSE(confined_directory::open_at(directory, root, how));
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
  stdfs::create_directory_symlink(path("outside"), path("root/absolute"));
  stdfs::create_directory_symlink("../outside", path("root/climbing"));
  stdfs::create_symlink(path("outside/file"), path("root/file_link"));
  for (const auto how : resolutions) {
    SCOPED_TRACE(static_cast<int>(how));
    stdfs::remove_all(path("root/sub"));
    confined_directory root = open_root(how);
    // A directory of its own, where a link out was put.
    ASSERT_NO_ERROR(root.create_directories("sub"));
    stdfs::create_directory_symlink("../../outside", path("root/sub/out"));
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

// Another user who can write below the directory plants entries where the
// next ones go: none is written to, entered or waited for (a FIFO), and
// only what the object made itself is used again.
TEST_F(confined_directory_test, entries_it_did_not_make_are_never_used) {
  for (const auto how : resolutions) {
    SCOPED_TRACE(static_cast<int>(how));
    stdfs::remove_all(path("root"));
    stdfs::create_directory(path("root"));
    test_support::write_file(path("root/file"), "theirs");
    stdfs::create_directory(path("root/dir"));
    ASSERT_EQ(::mkfifo(path("root/fifo").c_str(), 0666), 0);
    confined_directory root = open_root(how);
    ASSERT_NO_ERROR(root.create_directories("mine"));
    ASSERT_NO_ERROR(write(root, "mine/own"));
    test_support::write_file(path("root/mine/planted"), "theirs");
    stdfs::create_symlink("../file", path("root/mine/link"));

    const auto links = how == confined_directory::resolution::kernel_beneath
                           ? std::errc::file_exists
                           : std::errc::cross_device_link;
    const struct {
      const char* name;
      std::errc write;
      std::errc directories;
    } cases[] = {
        {"file", std::errc::file_exists, std::errc::not_a_directory},
        {"fifo", std::errc::file_exists, std::errc::not_a_directory},
        {"dir", std::errc::is_a_directory, std::errc::file_exists},
        {"mine/planted", std::errc::file_exists, std::errc::not_a_directory},
        {"mine/link", links, links == std::errc::file_exists ? std::errc::not_a_directory : links},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(write(root, c.name), c.write);
      EXPECT_EQ(root.create_directories(std::string(c.name) + "/sub"), c.directories);
      EXPECT_EQ(root.create_link("t", std::string(c.name) + "/l"), c.directories);
    }
    EXPECT_EQ(test_support::read_file(path("root/file")), "theirs");
    EXPECT_EQ(test_support::read_file(path("root/mine/planted")), "theirs");
    EXPECT_TRUE(stdfs::is_empty(path("root/dir")));

    // What it made is used again: the directory, and the file, emptied.
    test_support::write_file(path("root/mine/own"), "longer content");
    core::unique_fd fd;
    bool created = true;
    ASSERT_NO_ERROR(root.open_file_for_write("/mine//own", 0600, fd, created));
    EXPECT_FALSE(created);
    EXPECT_EQ(::write(fd.get(), "new", 3), 3);
    EXPECT_EQ(test_support::read_file(path("root/mine/own")), "new");
    // Or with its content kept, for a caller that empties it later.
    ASSERT_NO_ERROR(
        root.open_file_for_write("mine/own", 0600, fd, created, core::fs::earlier_content::kept));
    EXPECT_FALSE(created);
    EXPECT_EQ(test_support::read_file(path("root/mine/own")), "new");
    EXPECT_NO_ERROR(root.create_directories("mine/deeper"));
  }
}

// Directories used last stay open: one closed to make room is opened again
// and checked, one removed behind it is never made again by its name, and
// one moved aside is still the one written into, never what took its name.
TEST_F(confined_directory_test, kept_directories_are_the_ones_made_whatever_happens_to_names) {
  for (const auto how : resolutions) {
    SCOPED_TRACE(static_cast<int>(how));
    stdfs::remove_all(path("root"));
    stdfs::create_directory(path("root"));
    confined_directory root = open_root(how);
    root.keep_directories(1);
    ASSERT_NO_ERROR(root.create_directories("a/deep"));
    ASSERT_NO_ERROR(write(root, "a/deep/one"));
    ASSERT_NO_ERROR(root.create_directories("b"));
    ASSERT_NO_ERROR(write(root, "b/one"));
    // "a/deep" was closed for "b": opened again, and its file is known.
    ASSERT_NO_ERROR(write(root, "a/deep/two"));
    test_support::write_file(path("root/a/deep/one"), "old content");
    ASSERT_NO_ERROR(write(root, "a/deep/one"));
    EXPECT_EQ(test_support::read_file(path("root/a/deep/one")), "new");

    // Removed while kept, and another directory put in its place (made
    // first, as is the one put at "c" below, so that neither can take the
    // removed one's inode number).
    stdfs::create_directory(path("root/planted"));
    stdfs::create_directory(path("root/other-c"));
    stdfs::remove_all(path("root/a/deep"));
    stdfs::rename(path("root/planted"), path("root/a/deep"));
    EXPECT_EQ(write(root, "a/deep/three"), std::errc::file_exists);
    EXPECT_EQ(root.create_directories("a/deep/sub"), std::errc::file_exists);
    EXPECT_EQ(root.create_link("t", "a/deep/link"), std::errc::file_exists);
    EXPECT_TRUE(stdfs::is_empty(path("root/a/deep")));

    // Moved aside while kept, and another directory put at its name.
    ASSERT_NO_ERROR(root.create_directories("c"));
    ASSERT_NO_ERROR(write(root, "c/one"));
    stdfs::rename(path("root/c"), path("root/moved"));
    stdfs::rename(path("root/other-c"), path("root/c"));
    ASSERT_NO_ERROR(write(root, "c/two"));
    EXPECT_TRUE(stdfs::is_empty(path("root/c")));
    EXPECT_EQ(test_support::read_file(path("root/moved/two")), "new");
    // Once closed, the name is looked up again and refused.
    ASSERT_NO_ERROR(root.create_directories("d"));
    EXPECT_EQ(write(root, "c/three"), std::errc::file_exists);
    EXPECT_TRUE(stdfs::is_empty(path("root/c")));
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
  confined_directory beneath = open_root(confined_directory::resolution::kernel_beneath);
  ASSERT_NO_ERROR(beneath.create_directories("real"));
  ASSERT_NO_ERROR(beneath.create_link("real", "alias"));
  ASSERT_NO_ERROR(write(beneath, "alias/file"));
  EXPECT_EQ(test_support::read_file(path("root/real/file")), "new");

  confined_directory walking = open_root(confined_directory::resolution::component_walk);
  EXPECT_EQ(write(walking, "alias/other"), std::errc::cross_device_link);
  EXPECT_FALSE(stdfs::exists(path("root/real/other")));
}

}  // namespace

namespace {

// Where the group may write the directory, a kept directory moved away and
// a link put at a directory's name redirect nothing: the move is noticed
// at the next use, and the link is never followed.
TEST_F(confined_directory_test, where_others_can_write_nothing_moved_or_planted_is_followed) {
  ASSERT_EQ(::chmod(path("root").c_str(), 0770), 0);
  const struct {
    const char* name;
    std::function<void()> meddle;
    std::errc written;   ///< of the next write into lib/, not made again
    std::errc expected;  ///< of the write after making lib again
  } cases[] = {
      // Moved outside the root while kept open: written anew inside.
      {"kept directory moved outside",
       [&] { stdfs::rename(path("root/lib"), path("outside/lib")); },
       std::errc::no_such_file_or_directory, std::errc()},
      // A link to a directory the object made, at the kept one's name.
      {"link planted at a directory's name",
       [&] {
         stdfs::rename(path("root/lib"), path("root/old"));
         stdfs::create_directory_symlink("bin", path("root/lib"));
       },
       std::errc::file_exists, std::errc::file_exists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(path("root"));
    stdfs::create_directory(path("root"));
    ASSERT_EQ(::chmod(path("root").c_str(), 0770), 0);
    confined_directory root = open_root(confined_directory::resolution::kernel_beneath);
    root.keep_directories(4);
    ASSERT_NO_ERROR(root.create_directories("bin"));
    ASSERT_NO_ERROR(write(root, "bin/tool"));
    ASSERT_NO_ERROR(root.create_directories("lib"));
    ASSERT_NO_ERROR(write(root, "lib/first"));
    c.meddle();
    // The next entry in the same directory, without making it again.
    EXPECT_EQ(write(root, "lib/second"), c.written);
    std::error_code ec = root.create_directories("lib");
    if (!ec) ec = write(root, "lib/third");
    EXPECT_EQ(ec, c.expected);
    for (const char* name : {"second", "third"}) {
      EXPECT_FALSE(stdfs::exists(path("outside/lib/") + name));
      EXPECT_FALSE(stdfs::exists(path("root/bin/") + name));
    }
    EXPECT_EQ(test_support::read_file(path("root/bin/tool")), "new");
    stdfs::remove_all(path("outside/lib"));
  }
  expect_outside_unchanged();
}

}  // namespace
