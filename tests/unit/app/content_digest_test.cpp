/*
 * Checks that cli::content_digest gives one digest for the same bytes however they are split, can
 * be read midway and starts afresh after restart().
 */
#include "app/content_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(content_digest_test, prints_what_xxhsum_h2_prints_however_the_content_is_cut) {
  std::string content;
  for (int i = 0; i < 40; ++i) {
    for (int byte = 0; byte < 256; ++byte) content += static_cast<char>(byte);
  }
  cli::content_digest digest;
  EXPECT_EQ(digest.hex(), "99aa06d3014798d86001c324468d497f");
  digest.update("abc", 3);
  EXPECT_EQ(digest.hex(), "06b05ab6733a618578af5f94892f3950");
  // The content is 10240 bytes. Pieces of 255 leave a last one of 40 and pieces of 4096 one of
  // 2048, hence the std::min below.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{255}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    digest.restart();
    for (std::size_t at = 0; at < content.size(); at += piece) {
      digest.update(content.data() + at, std::min(piece, content.size() - at));
    }
    EXPECT_EQ(digest.hex(), "1cb22534d0d96975c03d2231ab9348f3");
  }
}

}  // namespace
