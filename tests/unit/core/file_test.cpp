#include "core/iostreams/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using core::iostreams::file_sink_t;
using core::iostreams::file_source_t;
using core::iostreams::om_truncate;
using core::iostreams::om_write;

using file_devices_test = test_support::temp_dir_test;

std::string read_all(file_source_t& source) {
  std::string text;
  char buffer[7];
  for (std::streamsize n; (n = source.read(buffer, sizeof buffer)) != -1;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST_F(file_devices_test, source_reads_to_the_end_then_reports_minus_one) {
  test_support::write_file(path("f"), "hello, world");
  file_source_t source(path("f"));
  EXPECT_EQ(read_all(source), "hello, world");
  EXPECT_EQ(source.read(nullptr, 0), 0);
  EXPECT_FALSE(source.error());
  EXPECT_EQ(source.seek(7, std::ios_base::beg), std::streampos(7));
  EXPECT_EQ(read_all(source), "world");
}

TEST_F(file_devices_test, source_of_an_empty_file_is_at_its_end) {
  test_support::write_file(path("empty"), "");
  file_source_t source(path("empty"));
  char byte;
  EXPECT_EQ(source.read(&byte, 1), -1);
  EXPECT_FALSE(source.error());
}

TEST_F(file_devices_test, source_of_a_fifo_without_writer_opens_at_its_end) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A blocking open would wait for a writer for ever: the alarm ends the
  // child instead.
  EXPECT_EXIT(
      {
        ::alarm(5);
        file_source_t source(path("fifo"));
        char byte;
        std::exit(source.read(&byte, 1) == -1 && !source.error() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(file_devices_test, missing_file_throws_with_its_path) {
  try {
    file_source_t source(path("nowhere"));
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find(path("nowhere")), std::string::npos);
  }
}

TEST_F(file_devices_test, sink_truncates_or_appends_as_asked) {
  struct row {
    int mode;
    std::string expected;
  };
  for (const row& r : {row{om_write, "old+new"}, row{om_write | om_truncate, "+new"}}) {
    SCOPED_TRACE(r.mode);
    test_support::write_file(path("f"), "old");
    {
      file_sink_t sink(path("f"), r.mode);
      EXPECT_EQ(sink.write("+new", 4), 4);
    }
    EXPECT_EQ(test_support::read_file(path("f")), r.expected);
  }
}

TEST_F(file_devices_test, sink_creates_a_missing_file) {
  {
    file_sink_t sink(path("new"));
    EXPECT_EQ(sink.write("abc", 3), 3);
    sink.close();
    EXPECT_FALSE(sink.error());
  }
  EXPECT_EQ(test_support::read_file(path("new")), "abc");
}

TEST_F(file_devices_test, sink_creates_with_the_given_permissions_under_the_umask) {
  const mode_t old_mask = ::umask(022);
  { file_sink_t sink(path("private"), om_write, 0660); }
  ::umask(old_mask);
  EXPECT_EQ(std::filesystem::status(path("private")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

TEST(file_sink, write_failure_is_kept_in_the_sink) {
  file_sink_t sink("/dev/full");
  EXPECT_EQ(sink.write("x", 1), -1);
  EXPECT_EQ(sink.error(), std::make_error_code(std::errc::no_space_on_device));
}

TEST_F(file_devices_test, copies_share_the_open_file) {
  test_support::write_file(path("f"), "abcdef");
  file_source_t first(path("f"));
  char buffer[3];
  ASSERT_EQ(first.read(buffer, 3), 3);
  file_source_t copy = first;
  ASSERT_EQ(copy.read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "def");
}

}  // namespace
