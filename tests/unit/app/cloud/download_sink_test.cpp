#include "app/cloud/download_sink.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

class download_sink_test : public test_support::temp_dir_test {};

TEST_F(download_sink_test, finish_writes_the_file_and_completes_the_digest_once) {
  const std::string file = path("package");
  cli::cloud::download_sink sink(file, 2);  // blocks both gathered and written through
  EXPECT_EQ(sink.hex_digest(), "");
  for (const char* block : {"a", "", "bc", "defgh"}) {
    ASSERT_TRUE(sink.append(block, std::char_traits<char>::length(block)));
  }
  ASSERT_TRUE(sink.finish());

  EXPECT_EQ(test_support::read_file(file), "abcdefgh");
  // SHA-256 of "abcdefgh"; asking again gives the same answer.
  const std::string expected = "9c56cc51b374c3ba189210d5b6d4bf57790d351c96c47c02190ecf1e430635ab";
  EXPECT_EQ(sink.hex_digest(), expected);
  EXPECT_EQ(sink.hex_digest(), expected);
}

}  // namespace
