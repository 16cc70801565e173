/*
 * Runs the update archive reader over packages built in memory and checks what it hands out and
 * which error text it fails with. A package is a header, a payload (an entry stream,
 * zstd-compressed, then RC4-encrypted) and a 64-byte signature trailer over the payload's digest.
 * The fixture writes the bytes to a temporary file, opens it with options_, then alternates
 * next_entry and read_content until no entry is left. Tests adjust options_ before opening, since
 * the reader is built from it. Many compare just the exception text, so failures while opening and
 * while reading look alike to them.
 */
#include "app/package/update_archive.h"

#include <gtest/gtest.h>

#include <boost/iostreams/filter/zstd.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/package/package_keys.h"
#include "archive_builder.h"
#include "core/crypto/digest.h"
#include "core/iostreams/file.h"
#include "support/test_support.h"

namespace {

using cli::archive_entry_t;
using cli::archive_options_t;
using namespace test_support;

const std::string platform_key = "0123456789abcdef";

std::string base_key() {
  const auto key = cli::builtin_archive_key();
  return {key.begin(), key.end()};
}

std::string bad_read_text() {
  // The text is taken from the standard library at run time because its wording differs between
  // implementations.
  return std::string("bad read: ") + std::iostream_category().message(1);
}

class update_archive_test : public temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    load_openssl_providers();
    // platform_key has static storage, so its bytes stay valid for as long as options_ may refer
    // to them.
    options_.package_key = core::as_bytes(platform_key);
    options_.package_verifier = test_verifier();
  }

  cli::update_archive_reader open(const std::string& bytes) {
    write_file(path("package"), bytes);
    // Kept in the fixture so that the source outlives this call along with the returned reader. A
    // second open destroys the previous source, so a caller must be done with the earlier reader
    // by then; the loops below declare theirs inside the body for that.
    file_ = std::make_unique<core::iostreams::file_source_t>(path("package"));
    return cli::open_update_archive(core::iostreams::universal_source(*file_), options_);
  }

  /// Every entry with its content.
  static std::vector<std::pair<archive_entry_t, std::string>> read_all(
      cli::update_archive_reader& reader) {
    std::vector<std::pair<archive_entry_t, std::string>> result;
    while (auto entry = cli::next_entry(reader)) {
      std::string content;
      // Small on purpose, so that contents are pieced together from many calls: the 70003 bytes of
      // "bin/tool" need at least 14001. Only -1 ends the inner loop; a return of 0 would just ask
      // again.
      char buffer[5];
      for (std::streamsize n; (n = cli::read_content(reader, buffer, sizeof buffer)) != -1;) {
        content.append(buffer, static_cast<std::size_t>(n));
      }
      result.emplace_back(*entry, content);
    }
    return result;
  }

  /// The exception text of opening and reading `bytes` to the end.
  std::string failure_of(const std::string& bytes) {
    try {
      auto reader = open(bytes);
      read_all(reader);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }

  archive_options_t options_;
  std::unique_ptr<core::iostreams::file_source_t> file_;
};

TEST_F(update_archive_test, both_layouts_yield_their_entries_in_order) {
  // The set mixes a content far larger than the read buffer, an empty one, and the types 0, 1 and
  // 7, which must come back as the numbers that were written.
  const std::vector<test_entry> entries = {
      {"bin/tool", std::string(70000, 'x') + "end", 0755, 0},
      {"lib/libfoo.so", "../lib/libfoo.so.1", 0, 1},
      {"empty", "", 0600, 7},
  };
  struct row {
    std::string header;
    std::string key;
    std::uint64_t platform_id;
    int header_size;
  };
  // The magic selects the layout. "kvupdate" is the whole 8-byte header, uses the built-in key and
  // reports platform 0; "kvupdat3" is followed by an 8-byte platform id, giving 16, and uses the
  // key from the options.
  for (const row& r :
       {row{"kvupdate", base_key(), 0, 8},
        row{"kvupdat3" + platform_id_bytes(), platform_key, 0x2000000000000002, 16}}) {
    SCOPED_TRACE(r.header_size);
    auto reader = open(signed_archive(r.header, r.key, entry_stream(entries)));
    EXPECT_EQ(reader.platform_id(), r.platform_id);
    EXPECT_EQ(reader.header_size(), r.header_size);
    const auto read = read_all(reader);
    ASSERT_EQ(read.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(read[i].first.name, entries[i].name);
      EXPECT_EQ(read[i].first.size, entries[i].content.size());
      EXPECT_EQ(read[i].first.mode, entries[i].mode);
      EXPECT_EQ(read[i].first.type, entries[i].type);
      EXPECT_EQ(read[i].second, entries[i].content);
    }
    // read_all has already met the end once, so this checks that asking again past the end still
    // yields nothing.
    EXPECT_FALSE(cli::next_entry(reader));
  }
}

TEST_F(update_archive_test, header_failures_come_before_the_signature_check) {
  int verifier_calls = 0;
  // Accepts everything and counts, so a check made too early would not show in the error text,
  // only in the count.
  options_.package_verifier = [&](auto, auto) { return ++verifier_calls, true; };
  const std::string trailer(64, 's');
  struct row {
    std::string bytes;
    std::string message;
  };
  // Short magics and ids end in a read error, while a missing trailer ends in a failed seek. The
  // last row has 16 + 63 = 79 bytes, so a 64-byte trailer would start at 15, inside the header.
  // The rows with a wrong id or magic carry a full trailer, so that length cannot be what fails
  // them.
  const row rows[] = {
      {"kvupdat", bad_read_text()},
      {"kvupdate", "bad offset"},
      {"kvupdat3" + std::string(4, '\2'), bad_read_text()},
      {"kvupdat3" + little_endian(0x1000000000000002, 8) + trailer,
       "bad velqor update archive platform"},
      {"KVUPDATE" + trailer, "bad velqor update archive format"},
      {"kvupdat3" + platform_id_bytes() + std::string(63, 's'), "bad offset"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(failure_of(r.bytes), r.message);
  }
  EXPECT_EQ(verifier_calls, 0);
}

TEST_F(update_archive_test, the_verifier_sees_the_trailer_and_the_payload_digest) {
  const std::string trailer(64, '\x5a');
  std::vector<unsigned char> seen_signature, seen_digest;
  options_.package_verifier = [&](core::array_view<unsigned char> signature,
                                  core::array_view<unsigned char> digest) {
    // The views are copied because they are only known to be valid during the call.
    seen_signature.assign(signature.begin(), signature.end());
    seen_digest.assign(digest.begin(), digest.end());
    return true;
  };
  // An empty payload: accepted by this verifier, but there is no entry stream.
  EXPECT_EQ(failure_of("kvupdate" + trailer), bad_read_text());
  EXPECT_EQ(std::string(seen_signature.begin(), seen_signature.end()), trailer);
  // With an empty payload this is the SHA-512 of no bytes, which shows that neither the header nor
  // the trailer is hashed.
  EXPECT_EQ(to_hex(seen_digest),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST_F(update_archive_test, any_change_outside_the_header_fails_verification) {
  const std::string plain = entry_stream({{"a", "content"}});
  const std::string base = signed_archive("kvupdate", base_key(), plain);
  const std::string platform =
      signed_archive("kvupdat3" + platform_id_bytes(), platform_key, plain);
  std::string payload_flipped = base, trailer_flipped = base;
  // The header takes bytes 0 to 7, so index 10 is the third byte of the payload.
  payload_flipped[10] ^= 0x01;
  trailer_flipped[trailer_flipped.size() - 1] ^= static_cast<char>(0x80);
  const std::string payload = rc4(base_key(), zstd_compress(plain));
  const auto signed_payload = test_signing_key().sign(core::as_bytes(payload));
  struct row {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The header is not signed, but it decides where the payload starts. With the base magic, the 8
  // id bytes of a platform package count as payload and change the digest. With the platform
  // magic, the first 8 encrypted bytes of a base package are read as an id, which fails before the
  // signature is looked at.
  const row rows[] = {
      {"payload byte", payload_flipped, "verification failed"},
      {"trailer byte", trailer_flipped, "verification failed"},
      {"platform magic made base", "kvupdate" + platform.substr(8), "verification failed"},
      {"base magic made platform", "kvupdat3" + base.substr(8),
       "bad velqor update archive platform"},
      {"payload signed, not its digest",
       "kvupdate" + payload + std::string(signed_payload.begin(), signed_payload.end()),
       "verification failed"},
      {"wrong verifier key", "kvupdate" + payload + std::string(64, '\0'), "verification failed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(failure_of(r.bytes), r.message);
  }
}

/// Bytes in memory that turn into `later` once the trailer is sought: a
/// package changed on disk between the signature check and decoding.
class changing_source {
 public:
  changing_source(std::string now, std::string later)
      : bytes_(std::move(now)), later_(std::move(later)) {}

  std::streamsize read(char* buffer, std::streamsize count) {
    const auto left = static_cast<std::streamsize>(bytes_.size()) - position_;
    // Covers a position at or past the end, and must come before the clamp below, which would
    // otherwise produce a count of zero or less.
    if (left <= 0) return -1;
    count = std::min(count, left);
    bytes_.copy(buffer, static_cast<std::size_t>(count), static_cast<std::size_t>(position_));
    position_ += count;
    return count;
  }

  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
    // The swap hangs on this exact seek, so the reader must hash the payload before it looks for
    // the trailer. If it found the trailer in another way, the genuine content would be decoded
    // and the test would fail.
    if (way == std::ios_base::end && offset == -64) bytes_ = later_;
    const std::streamoff base = way == std::ios_base::beg   ? 0
                                : way == std::ios_base::cur ? position_
                                                            : std::streamoff(bytes_.size());
    position_ = base + offset;
    return position_;
  }

 private:
  std::string bytes_;
  std::string later_;
  std::streamoff position_ = 0;
};

TEST_F(update_archive_test, a_payload_changed_after_the_signature_check_fails_at_its_end) {
  const std::string genuine =
      signed_archive("kvupdate", base_key(), entry_stream({{"a", "genuine"}}));
  const std::string payload = rc4(base_key(), zstd_compress(entry_stream({{"a", "forged!"}})));
  // The forgery keeps the genuine header and trailer; only the payload differs.
  const std::string forged = "kvupdate" + payload + genuine.substr(genuine.size() - 64);
  // Both contents have 7 characters, but their compressed sizes must match too: the swap happens
  // during a seek from the end, and a different length would move the trailer.
  ASSERT_EQ(forged.size(), genuine.size());

  changing_source source(genuine, forged);
  auto reader = cli::open_update_archive(core::iostreams::universal_source(source), options_);
  const auto entry = cli::next_entry(reader);
  ASSERT_TRUE(entry);
  char buffer[16];
  // The changed bytes do get decoded, but the archive cannot end well.
  EXPECT_EQ(std::string(buffer,
                        static_cast<std::size_t>(cli::read_content(reader, buffer, sizeof buffer))),
            "forged!");
  // The entry itself ends normally. Only the following next_entry reaches the end of the payload,
  // where the digest of the decoded bytes is compared, so a caller cannot count content as
  // verified until next_entry has reported the end.
  EXPECT_EQ(cli::read_content(reader, buffer, sizeof buffer), -1);
  EXPECT_EQ(failure_text([&] { cli::next_entry(reader); }), "verification failed");
}

// A digest taken while the package downloaded stands in for the first pass:
// the signature is checked against it, and decoding still holds the file's
// bytes to it.
TEST_F(update_archive_test, a_given_payload_digest_is_what_the_signature_is_checked_against) {
  const std::string payload = rc4(base_key(), zstd_compress(entry_stream({{"a", "genuine"}})));
  const std::string genuine = "kvupdate" + payload + sign_payload(payload);
  core::crypto::openssl::hash_t<core::crypto::openssl::nid_sha512> hash;
  // Just the payload goes in, without magic or trailer, to match what the signature covers.
  hash.update(payload);
  const cli::payload_digest_t digest = hash.final();

  options_.payload_digest = digest;
  EXPECT_EQ(failure_of(genuine), "no failure");

  cli::payload_digest_t other = digest;
  // One flipped bit is enough: the file and its signature still fit each other, but the given
  // digest is the one that counts.
  other[0] ^= 1;
  options_.payload_digest = other;
  EXPECT_EQ(failure_of(genuine), "verification failed");

  // The file differs from what was digested: decoding fails at its end.
  const std::string forged_payload =
      rc4(base_key(), zstd_compress(entry_stream({{"a", "forged!"}})));
  options_.payload_digest = digest;
  EXPECT_EQ(failure_of("kvupdate" + forged_payload + sign_payload(payload)), "verification failed");
}

TEST_F(update_archive_test, verifier_exceptions_pass_through) {
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to the verifier's bool.
  options_.package_verifier = [](auto, auto) -> bool { throw std::logic_error("from verifier"); };
  EXPECT_EQ(failure_of(signed_archive("kvupdate", base_key(), entry_stream({}))), "from verifier");
}

TEST_F(update_archive_test, a_wrong_key_is_caught_by_decompression) {
  const std::string bytes = signed_archive("kvupdate", "wrong-key", entry_stream({{"a", "b"}}));
  // Opening succeeds, since the signature covers the encrypted bytes and is valid whatever key
  // made them. RC4 cannot notice a wrong key either, so the garbage first shows when zstd reads
  // it.
  auto reader = open(bytes);
  EXPECT_THROW(cli::next_entry(reader), boost::iostreams::zstd_error);
}

TEST_F(update_archive_test, entry_stream_rules) {
  struct row {
    std::string name;
    std::string plain;
    std::string message;
  };
  const std::string long_name(4096, 'n');
  // The name limit is inclusive, and the platform rule matches the exact lower-case suffix with
  // its dot. For the cuts: a header is 29 bytes for the 5-letter name "noise", so 24 plus the
  // name; the one for "abc" takes 27, and 20 bytes end inside it.
  const row rows[] = {
      {"terminator first", entry_stream({}), "no failure"},
      {"name of 4096 bytes", entry_stream({{long_name, "x"}}), "no failure"},
      {"name of 4097 bytes", entry_stream({{long_name + "n", "x"}}), "max path size exceeded"},
      {".dll name", entry_stream({{"bin/tool.dll", "x"}}), "bad update, wrong platform"},
      {"upper-case .DLL", entry_stream({{"bin/tool.DLL", "x"}}), "no failure"},
      {"dll without dot", entry_stream({{"bin/dll", "x"}}), "no failure"},
      {"bare .dll", entry_stream({{".dll", "x"}}), "bad update, wrong platform"},
      {"no terminator", entry_stream({{"a", "x"}}, false), bad_read_text()},
      {"cut entry header", entry_stream({{"abc", ""}}, false).substr(0, 20), bad_read_text()},
      {"cut name", entry_stream({{"abcdef", ""}}, false).substr(0, 11), bad_read_text()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each stream is properly encrypted and signed, so whatever fails here comes from parsing the
    // entries.
    EXPECT_EQ(failure_of(signed_archive("kvupdate", base_key(), r.plain)), r.message);
  }
}

namespace {

// Bytes that zstd cannot compress, the same for the same seed.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    // The unsigned arithmetic wraps modulo 2^32, which is well defined. The top byte is used
    // because the low bits of such a generator repeat after short periods.
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace

// The payload is decoded ahead in blocks on another thread and decompressed
// straight into large buffers, through a staging buffer into small ones: a
// payload of several hundred KiB in two zstd frames split inside an entry
// header, read with buffers of every kind of size, must come out whole.
TEST_F(update_archive_test, large_payloads_read_whole_with_any_buffer_size) {
  const std::string noise = pseudo_random_bytes(300000, 12345);
  const std::vector<test_entry> entries = {
      {"noise", noise, 0644, 0}, {"run", std::string(1 << 20, 'r'), 0644, 0}, {"tail", "t"}};
  const std::string plain = entry_stream(entries);
  // Inside the header of "run": past noise's header (29 bytes) and content.
  const std::size_t split = 29 + noise.size() + 3;
  // Two frames in a row decompress as one stream. They are encrypted in a single call because the
  // RC4 keystream must run on across the frame border.
  const std::string payload =
      rc4(base_key(), zstd_compress(plain.substr(0, split)) + zstd_compress(plain.substr(split)));
  const std::string bytes = "kvupdate" + payload + sign_payload(payload);
  // The sizes go from one byte, where "noise" takes 300000 calls, over both sides of 16384, to
  // 200001, which still needs at least two.
  for (const std::size_t buffer_size :
       std::vector<std::size_t>{1, 4097, 16383, 16384, 65536, 200001}) {
    SCOPED_TRACE(buffer_size);
    auto reader = open(bytes);
    std::vector<char> buffer(buffer_size);
    for (const test_entry& expected : entries) {
      const auto entry = cli::next_entry(reader);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->name, expected.name);
      std::string content;
      for (std::streamsize n;
           (n = cli::read_content(reader, buffer.data(),
                                  static_cast<std::streamsize>(buffer_size))) != -1;) {
        // A return of 0 would never end this loop, so it stops the test instead.
        ASSERT_GT(n, 0);
        content.append(buffer.data(), static_cast<std::size_t>(n));
      }
      // Compared as a plain condition, so that a mismatch prints the size and not a megabyte of
      // content.
      EXPECT_TRUE(content == expected.content) << content.size();
    }
    EXPECT_FALSE(cli::next_entry(reader));
  }
}

TEST_F(update_archive_test, the_package_sha256_covers_every_byte_of_a_package_of_many_chunks) {
  // Incompressible, so that the package spans many more chunks than are in
  // flight, and not a multiple of the chunk.
  const std::string noise = pseudo_random_bytes(3000001, 54321);
  const std::string payload =
      rc4(base_key(), zstd_compress(entry_stream({{"noise", noise, 0644, 0}})));
  const std::string bytes = "kvupdate" + payload + sign_payload(payload);
  auto reader = open(bytes);
  core::crypto::openssl::digest sha256(core::crypto::openssl::digest_kind::sha256);
  sha256.update(bytes);
  // Asked right after opening, before any entry is read. Unlike the signed digest, this one also
  // takes in the header and the trailer.
  EXPECT_EQ(reader.package_sha256(), sha256.final());
  EXPECT_EQ(reader.package_size(), bytes.size());
}

TEST_F(update_archive_test, read_content_stops_at_the_entry_end) {
  auto reader =
      open(signed_archive("kvupdate", base_key(), entry_stream({{"a", "12345"}, {"b", "6"}})));
  ASSERT_TRUE(cli::next_entry(reader));
  char buffer[64];
  // A count of zero or less is returned as it came and consumes nothing, so 0 is not mistaken for
  // the end and the next call still gets all 5 bytes.
  EXPECT_EQ(cli::read_content(reader, buffer, 0), 0);
  EXPECT_EQ(cli::read_content(reader, buffer, -3), -3);
  // The buffer has room for 64 bytes, yet the read must not run on into the header of "b".
  ASSERT_EQ(cli::read_content(reader, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "12345");
  EXPECT_EQ(cli::read_content(reader, buffer, sizeof buffer), -1);
  // The end of an entry can be asked for repeatedly without moving on; only next_entry does that.
  EXPECT_EQ(cli::read_content(reader, buffer, sizeof buffer), -1);
  const auto second = cli::next_entry(reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "b");
}

}  // namespace
