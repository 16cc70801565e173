#include "app/package/payload_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.h"

namespace {

using test_support::platform_id_bytes;

cli::payload_digest_t sha512(const std::string& bytes) {
  core::crypto::openssl::hash_t<core::crypto::openssl::nid_sha512> hash;
  hash.update(bytes);
  return hash.final();
}

/// The digest of `archive` fed in pieces of `piece` bytes, announced as
/// `announced` bytes long.
std::optional<cli::payload_digest_t> streamed(const std::string& archive, std::size_t piece,
                                              std::size_t announced) {
  cli::payload_digest digest(announced);
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    const std::string part = archive.substr(at, piece);
    digest.update(part.data(), part.size());
  }
  return digest.final();
}

TEST(payload_digest_test, covers_exactly_the_payload_whatever_the_pieces) {
  const std::string payload(1000, 'p');
  const std::string signature(64, 's');
  for (const std::string& header : {std::string("kvupdate"), "kvupdat3" + platform_id_bytes()}) {
    const std::string archive = header + payload + signature;
    for (const std::size_t piece : std::vector<std::size_t>{1, 3, 7, 8, 9, 15, 17, 100, 4096}) {
      SCOPED_TRACE(testing::Message() << header.size() << "-byte header, pieces of " << piece);
      EXPECT_EQ(streamed(archive, piece, archive.size()), sha512(payload));
    }
  }
}

TEST(payload_digest_test, gives_nothing_when_the_archive_is_not_as_announced) {
  const std::string archive = "kvupdate" + std::string(100, 'p') + std::string(64, 's');
  struct row {
    const char* name;
    std::string bytes;
    std::size_t announced;
  };
  const row rows[] = {
      {"shorter than announced", archive, archive.size() + 1},
      {"longer than announced", archive, archive.size() - 1},
      {"unknown magic", "kvupdatx" + archive.substr(8), archive.size()},
      {"no room for a signature", std::string("kvupdate") + std::string(63, 's'), 71},
      {"nothing announced", archive, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(streamed(r.bytes, 5, r.announced), std::nullopt);
  }
}

}  // namespace
