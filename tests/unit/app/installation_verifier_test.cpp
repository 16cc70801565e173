/*
 * Checks cli::verify_installation by recording a real tree under loc and comparing the findings it
 * reports. write_record() takes the entries from the disk as they stand, so a test builds its tree
 * first; check() then reads the record, returns the findings as text and leaves the totals in
 * summary_. verify() does both in one go, while a test that changes the tree in between calls the
 * two itself. The record lies beside loc, not in it, so it cannot turn up as an unrecorded file.
 */
#include "app/installation_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/content_digest.h"
#include "app/installation_record.h"
#include "support/test_support.h"

namespace {

class installation_verifier_test : public test_support::temp_dir_test {
 protected:
  // The base class goes first, as loc is made inside the temporary directory it provides.
  void SetUp() override {
    temp_dir_test::SetUp();
    ASSERT_EQ(::mkdir(path("loc").c_str(), 0755), 0);
  }

  void make_directory(const std::string& name) {
    ASSERT_EQ(::mkdir(path("loc/" + name).c_str(), 0755), 0);
  }
  void make_file(const std::string& name, const std::string& content) {
    test_support::write_file(path("loc/" + name), content);
  }

  /// The record entry of `name` as it is on disk now.
  cli::record_entry_t entry_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(path("loc/" + name).c_str(), &st), 0);
    cli::record_entry_t entry;
    entry.path = name;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
    // becomes 0644.
    entry.mode = st.st_mode & 07777;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    // Returns before a size is set, because a directory's st_size is often not 0 and the reader
    // refuses a record in which a directory has a size.
    if (S_ISDIR(st.st_mode)) {
      entry.type = cli::record_entry_type::directory;
      return entry;
    }
    // Whatever is not a directory is recorded as a file, so the names given must not be symlinks.
    entry.type = cli::record_entry_type::file;
    const std::string content = test_support::read_file(path("loc/" + name));
    entry.size = content.size();
    cli::content_digest digest;
    digest.update(content.data(), content.size());
    entry.xxh3_128 = digest.hex();
    return entry;
  }

  /// Records loc's entries `names` as they are now, in that order.
  void write_record(const std::vector<std::string>& names) {
    cli::record_writer writer(core::unique_fd(::open(record().c_str(), O_WRONLY | O_CREAT, 0600)),
                              record());
    writer.write(cli::record_header_t{"1", std::nullopt, 1, std::string(64, 'a'),
                                      std::string(128, 'b'), "2027-01-05T05:12:03Z", "x"});
    for (const std::string& name : names) writer.write(entry_of(name));
    writer.flush();
  }

  /// Checks loc against the record: the findings as "problem path".
  std::vector<std::string> check() {
    cli::record_reader reader(core::unique_fd(::open(record().c_str(), O_RDONLY)), record());
    core::fs::directory_handle location;
    EXPECT_NO_ERROR(core::fs::directory_handle::current().open_directory(path("loc"), location));
    std::vector<std::string> findings;
    // Findings arrive one at a time through the callback and are kept in that order, each as its
    // kind and path, such as "type a/b".
    summary_ = cli::verify_installation(location, reader, [&](const cli::finding_t& finding) {
      findings.push_back(std::string(cli::finding_name(finding.kind)) + " " +
                         std::string(finding.path));
    });
    return findings;
  }

  std::vector<std::string> verify(const std::vector<std::string>& names) {
    write_record(names);
    return check();
  }

  std::string record() const { return path("record.jsonl"); }

  cli::verify_summary_t summary_;
};

TEST_F(installation_verifier_test, directories_left_and_entered_again_are_found_again) {
  make_directory("a");
  make_directory("a/b");
  make_directory("c");
  make_file("a/b/x", "x");
  make_file("c/y", "y");
  make_file("a/b/z", "z");
  make_file("top", "t");
  // The order an install may make them in: back into a/b after c.
  EXPECT_EQ(verify({"a", "a/b", "a/b/x", "c", "c/y", "a/b/z", "top"}), std::vector<std::string>{});
  // Seven names were recorded; coming back to a/b for z does not count the directory again.
  EXPECT_EQ(summary_.entries, 7U);
}

TEST_F(installation_verifier_test, what_a_replaced_directory_held_is_missing_once_each) {
  make_directory("a");
  make_directory("a/b");
  make_file("a/b/x", "x");
  make_file("a/b/y", "y");
  make_file("a/z", "z");
  write_record({"a", "a/b", "a/b/x", "a/b/y", "a/z"});
  // The files go first because rmdir removes only an empty directory.
  ASSERT_EQ(::unlink(path("loc/a/b/x").c_str()), 0);
  ASSERT_EQ(::unlink(path("loc/a/b/y").c_str()), 0);
  ASSERT_EQ(::rmdir(path("loc/a/b").c_str()), 0);
  make_file("a/b", "now a file");
  // a/b is still there but is now a file, so it differs in type, and the two files recorded below
  // it are each missing once. a/z is untouched and brings no finding, which makes 3 differences.
  EXPECT_EQ(check(), (std::vector<std::string>{"type a/b", "missing a/b/x", "missing a/b/y"}));
  EXPECT_EQ(summary_.differences, 3U);
}

TEST_F(installation_verifier_test, only_the_top_holds_what_is_the_installations_own) {
  // This directory and the config.info next to it are left out of the record and still bring no
  // finding, whereas the config.info in sub does: the exemption depends on the place and not just
  // on the name.
  make_directory(".velqor-work");
  make_file("config.info", "c");
  make_directory("sub");
  make_file("sub/config.info", "c");
  // An unrecorded directory is reported once, by itself: new/deeper and the file in it bring no
  // findings of their own, so the total is 2.
  make_directory("new");
  make_directory("new/deeper");
  make_file("new/deeper/file", "f");
  // In the order the directories list them: compared as a set.
  std::vector<std::string> findings = verify({"sub"});
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings, (std::vector<std::string>{"unrecorded new", "unrecorded sub/config.info"}));
  EXPECT_EQ(summary_.differences, 2U);
}

}  // namespace
