/*
 * Checks opening, reading, seeking and closing of binary_file_t on real files. A 3 MiB file of
 * known contents is written for each test, and a copy kept in memory serves to check the bytes
 * read. A refused seek returns -1 with an error code, a failed open throws, and the end of the
 * file shows as a read of 0 bytes.
 */
#include "core/iostreams/detail/binary_file.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <string>

#include "core/iostreams/file.h"
#include "support/test_support.h"

namespace {

using core::iostreams::om_read;
using core::iostreams::om_write;
using core::iostreams::detail::binary_file_t;

constexpr std::int64_t mib = 1048576;

/// Bytes whose value depends on their offset, so a misplaced copy shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // The product alone repeats every 256 bytes; i / 4096 raises the values by one from block to
  // block, so a block mistaken for its neighbour shows too: offset 0 holds 0, offset 4096 holds 1.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return text;
}

class binary_file_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    content_ = patterned(3 * mib);
    test_support::write_file(path("big"), content_);
  }
  std::string content_;
};

TEST_F(binary_file_test, reads_continue_from_the_position_they_reached) {
  binary_file_t file(path("big"), om_read);
  std::error_code ec;
  // Starting 10 bytes before 1 MiB makes the read of 100 cross that boundary; the following read
  // then begins at mib - 10 + 100 = mib + 90.
  ASSERT_EQ(file.seek(mib - 10, std::ios_base::beg, ec), mib - 10);
  std::string buffer(100, '\0');
  ASSERT_EQ(file.read(buffer.data(), 100, ec), 100) << ec.message();
  EXPECT_EQ(buffer, content_.substr(mib - 10, 100));
  ASSERT_EQ(file.read(buffer.data(), 5, ec), 5);
  EXPECT_EQ(buffer.substr(0, 5), content_.substr(mib + 90, 5));
}

TEST_F(binary_file_test, seeks_stay_inside_the_file) {
  binary_file_t file(path("big"), om_read);
  std::error_code ec;
  const std::int64_t size = 3 * mib;
  EXPECT_EQ(file.seek(0, std::ios_base::end, ec), size);
  char byte;
  EXPECT_EQ(file.read(&byte, 1, ec), 0);
  // The read at the end moved nothing, so four back from the current position is size - 4.
  EXPECT_EQ(file.seek(-4, std::ios_base::cur, ec), size - 4);
  EXPECT_FALSE(ec);

  struct row {
    std::int64_t offset;
    std::ios_base::seekdir way;
  };
  // Each row aims one byte outside the file, beyond the end or before the start; the end itself is
  // a valid target.
  for (const row& r : {row{size + 1, std::ios_base::beg}, row{1, std::ios_base::end},
                       row{-1, std::ios_base::beg}, row{-size - 1, std::ios_base::end}}) {
    SCOPED_TRACE(r.offset);
    // The previous row left its error in ec, which would hide a seek that fails without setting
    // one.
    ec.clear();
    EXPECT_EQ(file.seek(r.offset, r.way, ec), -1);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_seek));
  }
}

TEST_F(binary_file_test, an_empty_file_reads_as_its_end) {
  test_support::write_file(path("empty"), "");
  binary_file_t file(path("empty"), om_read);
  std::error_code ec;
  char byte;
  EXPECT_EQ(file.read(&byte, 1, ec), 0);
  // Start and end coincide at 0, which stays a valid target, while 1 is already outside.
  EXPECT_EQ(file.seek(0, std::ios_base::beg, ec), 0);
  EXPECT_EQ(file.seek(1, std::ios_base::beg, ec), -1);
  EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_seek));
}

TEST_F(binary_file_test, a_file_that_shrinks_while_open_ends_early_instead_of_spinning) {
  binary_file_t file(path("big"), om_read);
  std::filesystem::resize_file(path("big"), 2 * mib);
  std::error_code ec;
  std::string buffer(100, '\0');

  // The seek to 2.5 MiB lies beyond the new end but within the 3 MiB present at opening, so it
  // succeeds; the read there has to return 0.
  ASSERT_EQ(file.seek(2 * mib + mib / 2, std::ios_base::beg, ec), 2 * mib + mib / 2);
  EXPECT_EQ(file.read(buffer.data(), 100, ec), 0) << ec.message();
  EXPECT_EQ(file.size(), static_cast<std::uint64_t>(2 * mib));

  // Only 10 bytes remain before the new end, so a request for 100 returns a short count.
  ASSERT_EQ(file.seek(2 * mib - 10, std::ios_base::beg, ec), 2 * mib - 10);
  EXPECT_EQ(file.read(buffer.data(), 100, ec), 10);
  EXPECT_EQ(buffer.substr(0, 10), content_.substr(2 * mib - 10, 10));
}

TEST_F(binary_file_test, open_failure_names_the_path) {
  try {
    binary_file_t file(path("missing"), om_read);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()), path("missing") + ": No such file or directory");
  }
}

TEST_F(binary_file_test, closing_twice_is_harmless) {
  binary_file_t file(path("big"), om_read);
  std::error_code ec;
  EXPECT_TRUE(file.close(ec));
  // The second call has no descriptor left to close, yet reports success and leaves ec clear.
  EXPECT_TRUE(file.close(ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(file.descriptor(), -1);
}

}  // namespace
