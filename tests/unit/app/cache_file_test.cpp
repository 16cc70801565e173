/*
 * Exercises cli::cache_file on real files in a temporary directory. The constructor checks the
 * location, open() makes the partial and its hash sidecar and hands back a descriptor, the tests
 * write through that descriptor, and commit() or discard() settles the result. Ending an object's
 * scope without either call is a case of its own, so the inner blocks stand for separate runs that
 * share only what is left on disk.
 */
#include "app/cache_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using test_support::exists_no_follow;
using test_support::failure_text;
using test_support::read_file;
using test_support::write_file;
namespace stdfs = std::filesystem;

// 64 characters, the length of a SHA-256 digest in hex; the two differ so that they name different
// releases.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

cli::cloud::update_info_t release(const std::string& artifact_hash) {
  cli::cloud::update_info_t info;
  info.artifact_hash = artifact_hash;
  return info;
}

// A link reports its own mode, not its target's. If lstat fails, the expectation is recorded and
// the zeroed status gives 0.
unsigned mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

/// Writes `text` at the target's position, as the download does.
void write_to(const cli::cloud::download_target_t& target, const std::string& text) {
  // A short write fails too. ASSERT leaves only this helper, so the calling test runs on.
  ASSERT_EQ(::write(target.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Pins the process-wide umask to 022, so that the modes a test expects (0750, 0644) don't depend
// on the shell that started it.
class cache_file_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // Runs even if the base SetUp failed, because its ASSERT returns only from there; TearDown
    // therefore has a real value to restore.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    temp_dir_test::TearDown();
  }

  // `directory` needs its trailing slash: "a/b/" gives a/b/.pkg.fennik-partial under the root.
  std::string partial(const std::string& directory = "") const {
    return path(directory + ".pkg.fennik-partial");
  }

  mode_t old_umask_ = 0;
};

TEST_F(cache_file_test, refuses_a_location_that_cannot_be_replaced_before_anything_is_made) {
  stdfs::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  stdfs::create_directory(path("open"));
  // Set in a separate step because the umask of 022 would take the write bits for group and others
  // from a newly created directory.
  stdfs::permissions(path("open"), stdfs::perms::all);
  const struct {
    std::string location;
    std::string message;
  } cases[] = {
      {"", "The cache location is empty"},
      {path("dir"), "The cache location " + path("dir") + " is a directory"},
      {path("dir/."), "The cache location " + path("dir/.") + " is a directory"},
      {path("fifo"),
       "The cache location " + path("fifo") + " is neither a regular file nor a symbolic link"},
      {path("open/pkg"),
       "The cache location " + path("open/pkg") + " can be changed by another user"},
      {path("open/new/pkg"),
       "The cache location " + path("open/new/pkg") + " can be changed by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Construction alone must throw; if it doesn't, the text is "(no exception)" and the
    // comparison fails.
    EXPECT_EQ(failure_text([&] { cli::cache_file file(c.location); }), c.message);
  }
  EXPECT_TRUE(stdfs::is_empty(path("dir")));
  // Would catch a "new" directory made for open/new/pkg before the refusal.
  EXPECT_TRUE(stdfs::is_empty(path("open")));
}

// The package goes to a partial beside FILE, with the release's hash in a
// sidecar; FILE (here a link, which is replaced, not followed) changes only
// at the commit.
TEST_F(cache_file_test, writes_a_partial_and_renames_it_over_the_file_at_the_commit) {
  write_file(path("target"), "old");
  stdfs::create_directories(path("a"));
  const std::string location = path("a/b/pkg");
  {
    cli::cache_file file(location);
    // Construction makes nothing; the missing directory b appears only with open().
    EXPECT_FALSE(exists_no_follow(path("a/b")));
    const cli::cloud::download_target_t target = file.open(release(hash_a));
    EXPECT_EQ(target.name, location);
    EXPECT_FALSE(target.resume);
    EXPECT_TRUE(target.durable);
    EXPECT_EQ(mode_of(path("a/b")), 0750u);
    EXPECT_EQ(mode_of(partial("a/b/")), 0644u);
    EXPECT_EQ(read_file(partial("a/b/") + ".sha256"), hash_a + "\n");
    // Planted after open(), so the commit meets a link that wasn't there when the location was
    // checked.
    stdfs::create_symlink(path("target"), location);
    write_to(target, "package");
    EXPECT_EQ(read_file(location), "old");
    file.commit();
  }
  // Reading through a link would also succeed, so the type is checked without following it.
  EXPECT_EQ(stdfs::symlink_status(location).type(), stdfs::file_type::regular);
  EXPECT_EQ(read_file(location), "package");
  EXPECT_EQ(read_file(path("target")), "old");
  EXPECT_FALSE(exists_no_follow(partial("a/b/")));
  EXPECT_FALSE(exists_no_follow(partial("a/b/") + ".sha256"));
}

// A partial is kept for the next run of the same release, emptied for
// another, removed when discarded or left empty.
TEST_F(cache_file_test, a_partial_is_resumed_only_for_its_own_release) {
  const std::string location = path("pkg");
  {
    cli::cache_file file(location);
    // Neither committed nor discarded: the five bytes must outlive the object.
    write_to(file.open(release(hash_a)), "start");
  }
  EXPECT_EQ(read_file(partial()), "start");
  {
    cli::cache_file file(location);
    const cli::cloud::download_target_t target = file.open(release(hash_a));
    EXPECT_TRUE(target.resume);
    EXPECT_EQ(read_file(partial()), "start");
  }
  {
    cli::cache_file file(location);
    const cli::cloud::download_target_t target = file.open(release(hash_b));
    EXPECT_FALSE(target.resume);
    EXPECT_EQ(read_file(partial()), "");
    EXPECT_EQ(read_file(partial() + ".sha256"), hash_b + "\n");
  }
  // Left empty: nothing for a later run.
  EXPECT_FALSE(exists_no_follow(partial()));
  EXPECT_FALSE(exists_no_follow(partial() + ".sha256"));
  {
    cli::cache_file file(location);
    // Not empty, so the removal checked below is due to discard() and not to the rule for empty
    // partials.
    write_to(file.open(release(hash_b)), "bytes");
    file.discard();
  }
  EXPECT_FALSE(exists_no_follow(partial()));
  EXPECT_FALSE(exists_no_follow(partial() + ".sha256"));
  EXPECT_FALSE(exists_no_follow(location));
}

TEST_F(cache_file_test, a_second_run_and_a_partial_not_left_by_a_download_are_refused) {
  const std::string location = path("pkg");
  {
    cli::cache_file first(location);
    write_to(first.open(release(hash_a)), "first");
    // Constructing a second object is allowed; its open() is what fails. Both live in one process,
    // so the exclusion must hold between objects too.
    cli::cache_file second(location);
    EXPECT_EQ(failure_text([&] { (void)second.open(release(hash_a)); }),
              "Another fennik cache run is writing " + location);
  }
  EXPECT_EQ(read_file(partial()), "first");

  // A link at the partial's name, or another name of the partial's file:
  // emptying it for another release, or resuming it, would change another
  // file.
  write_file(path("elsewhere"), "theirs");
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    // Removes the name only: on the second pass the symbolic link goes and "elsewhere" stays.
    stdfs::remove(partial());
    if (hard) {
      stdfs::create_hard_link(path("elsewhere"), partial());
    } else {
      stdfs::create_symlink(path("elsewhere"), partial());
    }
    cli::cache_file file(location);
    EXPECT_EQ(failure_text([&] { (void)file.open(release(hash_b)); }),
              partial() +
                  " was not left by a download of this user; remove it or choose another "
                  "cache location");
    EXPECT_EQ(read_file(path("elsewhere")), "theirs");
  }
}

// Only the very file that was written replaces FILE.
TEST_F(cache_file_test, a_partial_swapped_before_the_commit_is_never_renamed_over_the_file) {
  const std::string location = path("pkg");
  write_file(location, "old");
  cli::cache_file file(location);
  write_to(file.open(release(hash_a)), "package");
  write_file(path("forged"), "forged");
  // The descriptor still refers to the written file, while the partial's name now leads to another
  // one.
  stdfs::rename(path("forged"), partial());
  EXPECT_EQ(failure_text([&] { file.commit(); }),
            "The cache location " + location + " can be changed by another user");
  EXPECT_EQ(read_file(location), "old");
}

}  // namespace
