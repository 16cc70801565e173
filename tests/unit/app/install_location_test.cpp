/*
 * Checks how an installation location is accepted, built in private, published and rolled back,
 * mostly by looking at the directory tree after each step. Constructing an install_location checks
 * the path and prepares a private build directory: in a hidden container beside a new location, or
 * below .velqor-work in an existing empty one. The tests add entries through build_directory(),
 * let publish() show them under the final name, and let rollback() take back what the run made.
 * The fixture clears the umask so that modes can be compared exactly.
 */
#include "app/install_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::exists_no_follow;
using test_support::read_file;
using test_support::write_file;

// Follows links. The value for a failed stat() lies outside the 07777 mask, so it can never equal
// a real mode.
unsigned permissions_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffu;
}

// Takes the length from the vector, so the characters need no terminating NUL.
std::string str(const core::small_vector_impl<char>& v) { return {v.data(), v.size()}; }

// Works relative to the open directory, because a build has no public name yet. O_EXCL turns an
// entry that is already there into a failure. A failed ASSERT leaves just this helper; the calling
// test goes on.
void write_file_at(const core::fs::directory_handle& directory, const char* name,
                   const std::string& content) {
  const int fd =
      ::openat(directory.descriptor(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

/// The names in the directory `path`, sorted.
std::vector<std::string> entries_of(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* directory = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
  }
  // readdir() promises no order, so sorting is what makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

/// The failure of constructing a location: "<kind>: <what()>", where kind
/// tells a system_error from a plain runtime_error.
std::string failure_of(const std::string& location) {
  try {
    // An accepted location is dropped here without a rollback, so what it made can stay on disk.
    cli::install_location accepted(location);
  } catch (const std::system_error& e) {
    return std::string("system_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "accepted";
}

class install_location_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // With no umask, created directories keep the full mode that was asked for, whatever the
    // calling shell had set.
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_umask_);
    temp_dir_test::TearDown();
  }

  void make_directory(const std::string& relative) {
    ASSERT_EQ(::mkdir(path(relative).c_str(), 0755), 0) << relative;
  }
  // The target need not exist, which lets a test make a dangling link.
  void make_link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0) << relative;
  }

  mode_t old_umask_ = 0;
};

TEST_F(install_location_test, refusals_leave_everything_as_it_was) {
  write_file(path("file"), "keep");
  make_directory("dotted");
  write_file(path("dotted/.hidden"), "keep");
  make_link(path("nowhere"), "dangling");

  const std::string exists_prefix = "runtime_error: Installation path '";
  const std::string exists_suffix = "' already exists. Please install to a new location.\n";
  // Blanks around a location are trimmed before it is checked, so the message for the padded
  // "dotted" shows the bare path. In "new/sub/../../x" the first missing directory is "new", yet
  // the path ends at x beside it, so making "new" would not contain the installation.
  const struct {
    std::string location;
    std::string expected;
  } cases[] = {
      {"", "runtime_error: Installation path should not be empty string.\n"},
      {" \t\n\v\f\r ", "runtime_error: Installation path should not be empty string.\n"},
      {path("file"), exists_prefix + path("file") + exists_suffix},
      {path("dotted"), exists_prefix + path("dotted") + exists_suffix},
      {" " + path("dotted") + "\t", exists_prefix + path("dotted") + exists_suffix},
      {path("dangling"), exists_prefix + path("dangling") + exists_suffix},
      // The first missing directory would not hold the installation.
      {path("new/../.."), "runtime_error: Failed to process installation directory"},
      {path("new/sub/../../x"), "runtime_error: Failed to process installation directory"},
      {path("file/"), "runtime_error: Failed to process installation directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(failure_of(c.location), c.expected);
  }

  EXPECT_EQ(read_file(path("file")), "keep");
  EXPECT_EQ(read_file(path("dotted/.hidden")), "keep");
  // A check that follows links would report the dangling link as absent.
  EXPECT_TRUE(exists_no_follow(path("dangling")));
  // The refusal must come before the first missing directory is made.
  EXPECT_FALSE(exists_no_follow(path("new")));
  EXPECT_FALSE(exists_no_follow(path("nowhere")));
}

// Another user must neither own the location nor be able to move it (or a
// directory above it, or a link on the way) during or after the run.
TEST_F(install_location_test, locations_others_own_or_can_move_are_refused_before_any_change) {
  const bool as_root = ::geteuid() == 0;
  // Sets the mode with chmod(), since make_directory() asks for a fixed 0755. An owner of 0 means
  // the owner is left alone; giving a directory away needs root.
  const auto directory = [&](const std::string& relative, mode_t mode, uid_t owner = 0) {
    make_directory(relative);
    ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0);
    if (owner != 0) {
      ASSERT_EQ(::chown(path(relative).c_str(), owner, owner), 0);
    }
  };
  // Anyone who can write to a directory without the sticky bit can rename its entries, so
  // "open/empty" is refused although its own mode is 0755. In "shared" the sticky bit reserves
  // renaming to the owners and root, so the same kind of directory is accepted there.
  directory("open", 0777);
  directory("open/empty", 0755);
  directory("shared", 01777);
  directory("shared/empty", 0755);
  directory("writable", 0757);
  // The parent "grand/a" is closed to others but can itself be renamed within "grand", so the
  // check has to go further up than one level.
  directory("grand", 0777);
  directory("grand/a", 0755);
  directory("group", 0770);
  if (as_root) {
    directory("theirs", 0755, 65534);
    // The link leads to "group", which is accepted when named directly, so the refusal comes from
    // the owner of the link. lchown() changes the link and not its target.
    make_link(path("group"), "shared/their-link");
    ASSERT_EQ(::lchown(path("shared/their-link").c_str(), 65534, 65534), 0);
  }

  const std::string refused =
      "runtime_error: Installation path '{}' belongs to another user or "
      "can be moved by another user. Please install to a new location.";
  const struct {
    std::string location;
    bool accepted;
    bool needs_root;
  } cases[] = {
      {"writable", false, false},         {"open/empty", false, false},
      {"open/new", false, false},         {"grand/a/new", false, false},
      {"grand/a/b/c", false, false},      {"theirs", false, true},
      {"shared/their-link", false, true}, {"group", true, false},
      {"shared/empty", true, false},      {"shared/new", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The entries of these cases were made just for root.
    if (c.needs_root && !as_root) continue;
    const std::string location = path(c.location);
    std::string expected = refused;
    expected.replace(expected.find("{}"), 2, location);
    if (c.accepted) {
      cli::install_location accepted(location);
      // Rolled back at once, since otherwise the existing directories would keep their work
      // directory and the emptiness check on "group" below would fail.
      accepted.rollback();
    } else {
      EXPECT_EQ(failure_of(location), expected);
    }
  }
  // Nothing was made by a refused location, and the accepted ones were
  // rolled back.
  EXPECT_FALSE(exists_no_follow(path("open/new")));
  EXPECT_FALSE(exists_no_follow(path("grand/a/b")));
  EXPECT_FALSE(exists_no_follow(path("shared/new")));
  EXPECT_TRUE(exists_no_follow(path("shared/empty")));
  EXPECT_TRUE(cli::is_empty_directory(path("group")));
}

TEST_F(install_location_test, creation_failures_name_the_directory_and_the_cause) {
  write_file(path("file"), "keep");
  // Longer than the 255 bytes that common Linux file systems allow for one name, so the creation
  // fails at the second level, after "a".
  const std::string long_name(300, 'n');
  const struct {
    std::string location;
    std::string expected;
  } cases[] = {
      {path("file/sub"),
       "system_error: Failed to create directory " + path("file/sub") + ": Not a directory"},
      {path("a/" + long_name), "system_error: Failed to create directory " +
                                   path("a/" + long_name) + ": File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(failure_of(c.location), c.expected);
  }
  EXPECT_EQ(read_file(path("file")), "keep");
  // "a" was made before the long name failed; the failed creation removed it.
  EXPECT_FALSE(exists_no_follow(path("a")));
}

TEST_F(install_location_test, relative_locations_are_prefixed_without_normalising) {
  const test_support::current_directory_scope restore;
  make_directory("home");
  make_directory("home/u");
  make_link(path("home/u"), "alias");
  ASSERT_EQ(::chdir(path("home/u").c_str()), 0);
  // $PWD spells the current directory through a link; that spelling is kept.
  ::setenv("PWD", path("alias").c_str(), 1);

  // In "../inst" the kernel follows alias to home/u before it applies the "..", so the directory
  // appears in home. Shortening alias/../inst as text would have put it beside alias instead.
  const struct {
    const char* location;
    std::string expected_path;
    std::string created;
  } cases[] = {
      {"inst", path("alias/inst"), path("home/u/inst")},
      {"../inst", path("alias/../inst"), path("home/inst")},
      {"  sub/dir/ ", path("alias/sub/dir/"), path("home/u/sub/dir")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    cli::install_location location(c.location);
    EXPECT_EQ(location.path(), c.expected_path);
    // The work directory stays after publishing, so it shows where the installation really landed.
    location.publish({}, cli::sync_mode::skip);
    EXPECT_TRUE(exists_no_follow(c.created + "/.velqor-work"));
  }
}

TEST_F(install_location_test, without_a_current_directory_a_relative_location_fails) {
  const test_support::current_directory_scope restore;
  make_directory("gone");
  // The process stays in the directory after it is removed, and asking for the current directory
  // then fails with ENOENT. PWD is cleared as well, so that it cannot supply a path.
  ASSERT_EQ(::chdir(path("gone").c_str()), 0);
  ASSERT_EQ(::rmdir(path("gone").c_str()), 0);
  ::unsetenv("PWD");

  EXPECT_EQ(failure_of("inst"),
            "system_error: Failed to get current directory: No such file or directory");
}

TEST_F(install_location_test, a_new_location_is_built_in_a_private_container_and_appears_whole) {
  make_directory("a");
  write_file(path("a/keep"), "keep");

  // Two levels are missing. The container is named after the first one, b, and holds the whole
  // missing chain below "tree", so a/b can appear with c already inside it.
  cli::install_location location(" " + path("a/b/c") + "\n");
  EXPECT_EQ(location.path(), path("a/b/c"));
  EXPECT_EQ(location.created_root(), path("a/b"));
  // Nothing at the location's name until it is published; the container
  // is the effective user's alone.
  EXPECT_FALSE(exists_no_follow(path("a/b")));
  EXPECT_EQ(permissions_of(path("a/.b.velqor-new")), 0700u);
  EXPECT_TRUE(exists_no_follow(path("a/.b.velqor-new/tree/b/c/.velqor-work")));
  write_file_at(location.build_directory(), "config.info", "x");

  location.publish({}, cli::sync_mode::skip);
  EXPECT_EQ(permissions_of(path("a/b")), 0770u);
  EXPECT_EQ(permissions_of(path("a/b/c")), 0770u);
  EXPECT_EQ(read_file(path("a/b/c/config.info")), "x");
  EXPECT_FALSE(exists_no_follow(path("a/.b.velqor-new")));
  // The parent existed before the run, so its mode must not change.
  EXPECT_EQ(permissions_of(path("a")), 0755u);
}

TEST_F(install_location_test, an_existing_location_receives_its_entries_config_last) {
  make_directory("inst");
  cli::install_location location(path("inst"));
  // Empty because the location was there already and no directory had to be made for it.
  EXPECT_EQ(location.created_root(), "");
  // Only the work directory shows while the build is private.
  write_file_at(location.build_directory(), "config.info", "x");
  ASSERT_EQ(::mkdirat(location.build_directory().descriptor(), "bin", 0770), 0);
  EXPECT_EQ(entries_of(path("inst")), std::vector<std::string>{".velqor-work"});
  EXPECT_EQ(permissions_of(path("inst/.velqor-work/unpublished")), 0700u);

  location.publish({}, cli::sync_mode::skip);
  EXPECT_EQ(entries_of(path("inst")),
            (std::vector<std::string>{".velqor-work", "bin", "config.info"}));
  // Publishing empties the work directory but keeps it.
  EXPECT_EQ(entries_of(path("inst/.velqor-work")), std::vector<std::string>{});
}

TEST_F(install_location_test, the_rollback_removes_only_what_the_run_made) {
  make_directory("a");
  make_directory("outside");
  write_file(path("outside/keep"), "keep");
  // A new location is published as a whole tree, an existing one entry by entry, so the rollback
  // has to be tried on both.
  for (const std::string kind : {"new", "existing"}) {
    SCOPED_TRACE(kind);
    const std::string location_path = path("a/" + kind + "/inst");
    if (kind == "existing") {
      make_directory("a/existing");
      make_directory("a/existing/inst");
    }
    cli::install_location location(location_path);
    const core::fs::directory_handle& build = location.build_directory();
    ASSERT_EQ(::mkdirat(build.descriptor(), "bin", 0770), 0);
    write_file_at(build, "config.info", "x");
    ASSERT_EQ(::symlinkat(path("outside").c_str(), build.descriptor(), "to_outside"), 0);
    // The inode number of "bin" is handed to publish() as that of a directory the run made.
    // "theirs", created inside it later, is not in that list and must survive.
    struct stat made {};
    ASSERT_EQ(::fstatat(build.descriptor(), "bin", &made, 0), 0);
    location.publish({made.st_ino}, cli::sync_mode::skip);
    // Others' entries below what was published: a directory the run did
    // not make, with a file in it; and in an existing location, whose
    // entries were published one by one, a file at a published name.
    make_directory("a/" + kind + "/inst/bin/theirs");
    write_file(path("a/" + kind + "/inst/bin/theirs/file"), "theirs");
    if (kind == "existing") {
      // The run's own config.info is moved aside and another file takes its name, so the name
      // alone no longer tells whose file it is.
      ASSERT_EQ(::rename((location_path + "/config.info").c_str(),
                         (location_path + "/bin/config.old").c_str()),
                0);
      write_file(location_path + "/config.info", "theirs");
    }

    location.rollback();
    EXPECT_EQ(read_file(path("a/" + kind + "/inst/bin/theirs/file")), "theirs");
    // The existing location now has a foreign config.info, which stays; in the new one the file is
    // still the run's own and goes.
    EXPECT_EQ(exists_no_follow(location_path + "/config.info"), kind == "existing");
    EXPECT_FALSE(exists_no_follow(location_path + "/to_outside"));
    EXPECT_FALSE(exists_no_follow(location_path + "/.velqor-work"));
    // The link to "outside" was removed as a link, without going through it to the files behind.
    EXPECT_EQ(read_file(path("outside/keep")), "keep");
    // A second rollback does nothing.
    location.rollback();
  }
}

TEST_F(install_location_test, a_container_or_private_directory_of_another_user_is_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  make_directory("a");
  make_directory("a/.inst.velqor-new");
  // The mode is the one the run would use itself, so the owner is the only thing wrong with this
  // container.
  ASSERT_EQ(::chmod(path("a/.inst.velqor-new").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("a/.inst.velqor-new").c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure_of(path("a/inst")),
            "runtime_error: Installation path '" + path("a/inst") +
                "' belongs to another user or can be moved by another user. Please install to "
                "a new location.");
  // The foreign container is neither taken over nor removed, and nothing is put beside it.
  EXPECT_EQ(entries_of(path("a")), std::vector<std::string>{".inst.velqor-new"});
}

TEST_F(install_location_test, a_location_in_use_is_refused_and_its_build_stays_private) {
  make_directory("a");
  // Must stay alive during the second attempt: once a location is dropped, it no longer counts as
  // in use and its build is a leftover that the next run may remove.
  cli::install_location first(path("a/inst"));
  EXPECT_EQ(failure_of(path("a/inst")), "runtime_error: Installation path '" + path("a/inst") +
                                            "' is in use by another installation.");
  EXPECT_TRUE(exists_no_follow(path("a/.inst.velqor-new/tree/inst")));
  first.rollback();
  EXPECT_EQ(entries_of(path("a")), std::vector<std::string>{});
}

TEST_F(install_location_test, the_rollback_removes_paths_longer_than_path_max) {
  // Each of the 1100 levels adds four bytes, "ddd" and a slash, which makes 4400 and exceeds
  // Linux's PATH_MAX of 4096. The rollback can therefore neither use one full path nor keep every
  // level open.
  cli::install_location location(path("inst"));
  // Deeper than the number of descriptors a process may hold by default.
  test_support::make_deep_tree(location.build_directory().descriptor(), 1100, "ddd");

  location.rollback();
  EXPECT_EQ(entries_of(path()), std::vector<std::string>{});
}

// Overrides the cleared umask of the fixture, which TearDown() restores in the end. 0770 without
// the bits of 027 leaves 0750.
TEST_F(install_location_test, the_umask_applies_to_created_directories) {
  ::umask(027);
  cli::install_location location(path("new"));
  location.publish({}, cli::sync_mode::skip);
  EXPECT_EQ(permissions_of(path("new")), 0750u);
}

TEST_F(install_location_test, what_a_killed_run_left_is_removed_by_the_next_run) {
  make_directory("a");
  make_directory("a/existing");
  for (const std::string name : {"new", "existing"}) {
    SCOPED_TRACE(name);
    {
      // Dropped without a rollback, as a killed run's would be.
      cli::install_location killed(path("a/" + name));
      write_file_at(killed.build_directory(), "config.info", "x");
    }
    cli::install_location next(path("a/" + name));
    // Either kind leaves one thing to remove: the container beside a new location, or the
    // unpublished build inside an existing one.
    EXPECT_EQ(next.removed_leftovers().size(), 1u);
    next.publish({}, cli::sync_mode::skip);
    // The config.info of the dropped run must not turn up in what the next run publishes.
    EXPECT_EQ(entries_of(path("a/" + name)), std::vector<std::string>{".velqor-work"});
  }
  // No hidden container is left beside the two locations.
  EXPECT_EQ(entries_of(path("a")), (std::vector<std::string>{"existing", "new"}));
}

TEST_F(install_location_test, leftovers_beside_anything_else_are_already_exists) {
  make_directory("inst");
  {
    cli::install_location killed(path("inst"));
    write_file_at(killed.build_directory(), "config.info", "x");
  }
  // Leftovers alone would be cleared by the next run. One other file makes the directory count as
  // occupied, and then the leftovers must stay as well.
  write_file(path("inst/other"), "other");
  EXPECT_EQ(failure_of(path("inst")), "runtime_error: Installation path '" + path("inst") +
                                          "' already exists. Please install to a new location.\n");
  EXPECT_TRUE(exists_no_follow(path("inst/.velqor-work/unpublished/tree/config.info")));
}

TEST_F(install_location_test, a_link_to_an_empty_directory_is_accepted_and_installed_into) {
  make_directory("target");
  make_link(path("target"), "link");

  cli::install_location location(path("link"));
  // The link leads to a directory that exists, so nothing had to be created.
  EXPECT_EQ(location.created_root(), "");
  write_file_at(location.build_directory(), "config.info", "x");
  location.publish({}, cli::sync_mode::skip);
  EXPECT_EQ(read_file(path("target/config.info")), "x");

  location.rollback();
  // The rollback takes the published entries out of the target but keeps the link and the
  // directory, which were there before the run.
  EXPECT_TRUE(exists_no_follow(path("link")));
  EXPECT_TRUE(cli::is_empty_directory(path("target")));
}

TEST_F(install_location_test, is_empty_directory) {
  make_directory("empty");
  make_directory("full");
  // A single hidden file is enough to make a directory count as not empty.
  write_file(path("full/.x"), "");
  write_file(path("file"), "");
  make_link(path("empty"), "link_to_empty");

  // Links are followed. A regular file or a missing path gives false instead of an error.
  const struct {
    std::string path;
    bool expected;
  } cases[] = {
      {path("empty"), true}, {path("link_to_empty"), true}, {path("full"), false},
      {path("file"), false}, {path("missing"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cli::is_empty_directory(c.path), c.expected);
  }
}

// A trailing slash on the installation path must not lead to a double slash in the result.
TEST(install_layout, paths_inside_an_installation) {
  const struct {
    const char* install;
    const char* config;
    const char* work;
    const char* package;
  } cases[] = {
      {"/opt/x", "/opt/x/config.info", "/opt/x/.velqor-work", "/opt/x/.velqor-work/package"},
      {"/opt/x/", "/opt/x/config.info", "/opt/x/.velqor-work", "/opt/x/.velqor-work/package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    EXPECT_EQ(str(cli::config_file_path(c.install)), c.config);
    EXPECT_EQ(str(cli::work_directory_path(c.install)), c.work);
    EXPECT_EQ(str(cli::package_file_path(c.install)), c.package);
  }
  const std::string base = "/srv";
  // The helpers also accept a path joined from pieces, so a caller need not build a string for it
  // first.
  EXPECT_EQ(str(cli::config_file_path(core::twine(base) + "/inst")), "/srv/inst/config.info");
}

}  // namespace
