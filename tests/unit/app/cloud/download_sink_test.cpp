/*
 * Checks download_sink against real temporary files: blocks go in through append, finish ends the
 * writing, and the file's bytes and the SHA-256 text are compared afterwards. The second test also
 * takes over bytes already in the file, and drops them again through restart. The fixture owns the
 * descriptor and closes it only after the sink using it is gone.
 */
#include "app/cloud/download_sink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/fs.h"
#include "support/test_support.h"

namespace {

// SHA-256 of "abcdefgh".
constexpr const char* abcdefgh_sha256 =
    "9c56cc51b374c3ba189210d5b6d4bf57790d351c96c47c02190ecf1e430635ab";

class download_sink_test : public test_support::temp_dir_test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) EXPECT_NO_ERROR(core::fs::close_file(fd_));
    test_support::temp_dir_test::TearDown();
  }

  int open(const std::string& file) {
    // open_always keeps what the file already holds, which the resuming test depends on.
    EXPECT_FALSE(core::fs::open_file(file, fd_, core::fs::creation_disposition::open_always,
                                     core::fs::fa_read | core::fs::fa_write, core::fs::of_none));
    return fd_;
  }

  int fd_ = -1;
};

TEST_F(download_sink_test, finish_writes_the_file_and_completes_the_digest_once) {
  const std::string file = path("package");
  cli::cloud::download_sink sink(open(file), 2);  // blocks both gathered and written through
  EXPECT_EQ(sink.hex_digest(), "");
  // Lengths 1, 0, 2 and 5 lie below, at and above the gathering size of 2.
  for (const char* block : {"a", "", "bc", "defgh"}) {
    ASSERT_TRUE(sink.append(block, std::char_traits<char>::length(block)));
  }
  ASSERT_TRUE(sink.finish());

  EXPECT_EQ(test_support::read_file(file), "abcdefgh");
  // Asking again gives the same answer.
  EXPECT_EQ(sink.hex_digest(), abcdefgh_sha256);
  EXPECT_EQ(sink.hex_digest(), abcdefgh_sha256);
}

TEST_F(download_sink_test, a_resumed_file_continues_its_digest_and_a_restart_forgets_it) {
  const std::string file = path("package");
  test_support::write_file(file, "abc");
  {
    cli::cloud::download_sink sink(open(file), 2);
    std::uint64_t size = 0;
    ASSERT_FALSE(sink.take_existing(size));
    EXPECT_EQ(size, 3u);
    ASSERT_TRUE(sink.append("defgh", 5));
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(test_support::read_file(file), "abcdefgh");
    EXPECT_EQ(sink.hex_digest(), abcdefgh_sha256);
  }
  // open() overwrites fd_, so the first descriptor is closed here; TearDown would close only the
  // second.
  ASSERT_NO_ERROR(core::fs::close_file(fd_));
  test_support::write_file(file, "xyz");
  cli::cloud::download_sink sink(open(file), 2);
  std::uint64_t size = 0;
  ASSERT_FALSE(sink.take_existing(size));
  // Both the file and the digest have to drop "xyz", or neither would match the eight bytes
  // appended next.
  ASSERT_FALSE(sink.restart());
  ASSERT_TRUE(sink.append("abcdefgh", 8));
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(test_support::read_file(file), "abcdefgh");
  EXPECT_EQ(sink.hex_digest(), abcdefgh_sha256);
}

}  // namespace
