/*
 * Checks a window onto part of a seekable source, using a twenty-byte file. Bytes go from the file
 * source through a universal_source into the restriction, and the tests read and seek through the
 * window. Each byte of the file differs from the others, so the text read shows which offsets it
 * came from: '8' lies at offset 8 and 'a' at offset 10.
 */
#include "core/iostreams/restriction.h"

#include <gtest/gtest.h>

#include <string>

#include "core/iostreams/file.h"
#include "core/iostreams/universal_source.h"
#include "support/test_support.h"

namespace {

using core::iostreams::file_source_t;
using core::iostreams::restriction;
using core::iostreams::universal_source;

class restriction_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    test_support::write_file(path("twenty"), "0123456789abcdefghij");
  }

  template <class Source>
  static std::string read_all(Source& source) {
    std::string text;
    char buffer[3];
    // The end is reported as -1, not 0. Three does not divide an eight-byte window, so a full read
    // takes pieces such as 3, 3 and 2.
    for (std::streamsize n; (n = source.read(buffer, sizeof buffer)) != -1;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

TEST_F(restriction_test, a_closed_window_delivers_exactly_its_bytes) {
  file_source_t file(path("twenty"));
  universal_source source(file);
  restriction<universal_source> window(source, 8, 8);
  EXPECT_EQ(read_all(window), "89abcdef");
  // Position 0 of the window is offset 8 of the file. The seek moves the file object itself, which
  // is why the direct read below gets '8'.
  EXPECT_EQ(std::streamoff(window.seek(0, std::ios_base::beg)), 0);
  char byte;
  ASSERT_EQ(file.read(&byte, 1), 1);
  EXPECT_EQ(byte, '8');
}

TEST_F(restriction_test, an_open_window_reaches_the_end_of_the_source) {
  file_source_t file(path("twenty"));
  universal_source source(file);
  restriction<universal_source> window(source, 8, -1);
  EXPECT_EQ(read_all(window), "89abcdefghij");
  // The window holds 20 - 8 = 12 bytes, so two before its end is position 10, where "ij" remains.
  EXPECT_EQ(std::streamoff(window.seek(-2, std::ios_base::end)), 10);
  EXPECT_EQ(read_all(window), "ij");
}

TEST_F(restriction_test, seeks_outside_a_closed_window_fail) {
  file_source_t file(path("twenty"));
  universal_source source(file);
  restriction<universal_source> window(source, 8, 8);
  struct row {
    std::streamoff offset;
    std::ios_base::seekdir way;
    std::streamoff expected;
  };
  // The rows share one window and run in order: the second seeks from position 3, where the first
  // left it, and reaches 5.
  const row rows[] = {
      {3, std::ios_base::beg, 3},   {2, std::ios_base::cur, 5},  {0, std::ios_base::end, 8},
      {-1, std::ios_base::beg, -1}, {1, std::ios_base::end, -1}, {-8, std::ios_base::end, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(std::streamoff(window.seek(r.offset, r.way)), r.expected);
  }
}

TEST_F(restriction_test, bad_windows_are_refused) {
  file_source_t file(path("twenty"));
  universal_source source(file);
  struct row {
    std::int64_t offset;
    std::int64_t length;
  };
  // A length of -2 is refused although -1 means an open window, and offset 21 is one past the end
  // of the twenty bytes.
  for (const row& r : {row{0, -2}, row{21, 0}}) {
    SCOPED_TRACE(r.offset);
    try {
      restriction<universal_source> window(source, r.offset, r.length);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad offset");
    }
  }
}

}  // namespace
