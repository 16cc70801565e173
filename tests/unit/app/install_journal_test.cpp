/*
 * Checks that an install journal gives back what was appended to it, and that anything malformed
 * or linked at its name is refused. Records go from a journal_t through journal_writer::append()
 * into the file "journal", and read_journal() turns them into a journal_t again. The second test
 * plants the file itself and looks at the error code alone.
 */
#include "app/install_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

namespace fs = core::fs;

class install_journal_test : public test_support::temp_dir_test {
 protected:
  fs::directory_handle directory() {
    fs::directory_handle opened;
    // EXPECT is used because an ASSERT cannot return from a function that has a result.
    EXPECT_FALSE(fs::directory_handle::current().open_directory(path(), opened));
    return opened;
  }
};

TEST_F(install_journal_test, what_is_written_is_read_back_whatever_the_names_hold) {
  const fs::directory_handle here = directory();
  cli::journal_writer writer;
  ASSERT_NO_ERROR(writer.create(here));
  cli::journal_t work;
  work.work = {1, 2};
  // The journal is built by two appends, and the single read below must find the content of both.
  ASSERT_NO_ERROR(writer.append(work, false));
  cli::journal_t lines;
  lines.directories = {{7, 9}, {7, 3}};
  // Not UTF-8, with blanks and a line end: recorded losslessly.
  lines.published = {{"bin", {7, 3}, fs::file_type::directory_file},
                     {std::string("n\xff a\nme"), {7, 4}, fs::file_type::regular_file},
                     {"config.info", {7, 5}, fs::file_type::regular_file}};
  ASSERT_NO_ERROR(writer.append(lines, true));
  // A line cut short by a kill is no line.
  test_support::write_file(path("journal"),
                           test_support::read_file(path("journal")) + "published f 7 6 61");

  cli::journal_t read;
  ASSERT_NO_ERROR(cli::read_journal(here, read));
  EXPECT_EQ(read.work, (fs::unique_id{1, 2}));
  // The cut line is complete except for its line end; counted as a record it would be a fourth
  // entry. Stopping here also guards the indexing below.
  ASSERT_EQ(read.published.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.published[i].name, lines.published[i].name);
    EXPECT_EQ(read.published[i].id, lines.published[i].id);
    EXPECT_EQ(read.published[i].type, lines.published[i].type);
  }
  EXPECT_TRUE(read.made_directory({7, 9}));
  EXPECT_TRUE(read.made_directory({7, 3}));
  // This id was published as a regular file, so it is not among the made directories.
  EXPECT_FALSE(read.made_directory({7, 4}));
}

TEST_F(install_journal_test, anything_else_at_its_name_is_no_journal) {
  // Names are stored as hex: zz is no hex, and 2e2e decodes to "..", which would lead out of the
  // installation.
  const struct {
    const char* name;
    std::string content;
    bool link;
    std::errc expected;
  } cases[] = {
      {"missing", "", false, std::errc::no_such_file_or_directory},
      {"another header", "some other file\n", false, std::errc::invalid_argument},
      {"a bad line", "fennik install journal 1\npublished f 1 2 zz\n", false,
       std::errc::invalid_argument},
      {"a name that climbs", "fennik install journal 1\npublished d 1 2 2e2e\n", false,
       std::errc::invalid_argument},
      {"a link", "fennik install journal 1\n", true, std::errc::operation_not_permitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path("journal").c_str());
    ::unlink(path("target").c_str());
    // The target is a journal with a valid header, so being a link is the one reason left for the
    // refusal.
    if (c.link) {
      test_support::write_file(path("target"), c.content);
      ASSERT_EQ(::symlink("target", path("journal").c_str()), 0);
    } else if (c.expected != std::errc::no_such_file_or_directory) {
      test_support::write_file(path("journal"), c.content);
    }
    cli::journal_t read;
    EXPECT_EQ(cli::read_journal(directory(), read), c.expected);
  }
}

}  // namespace
