/*
 * Checks the RC4 filter inside Boost filtering streams and by direct calls to its write. Text goes
 * through the filter into a sink that collects the result in a string, and the long text is read
 * back through a second filter with the same key. Since each byte is combined with the next byte
 * of one running keystream, a byte lost, repeated or encrypted twice spoils what follows. The last
 * test puts this to the proof with a sink that takes only part of what it is offered.
 */
#include "core/iostreams/symetric_cryptor_filter.h"

#include <gtest/gtest.h>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <algorithm>
#include <iterator>
#include <string>

#include "support/crypto_test_support.h"

namespace {

using core::crypto::cipher;
using core::crypto::cipher_algorithm;
using core::crypto::cipher_mode;
using core::crypto::cipher_operation;
using filter = core::iostreams::symetric_cryptor_filter<core::crypto::rc4>;

// Gives each filter a cipher of its own, because the keystream position is part of the cipher's
// state and both sides must start at its beginning. Encryption serves for decrypting too, as RC4
// XORs the same keystream either way. There is no IV.
std::shared_ptr<cipher> rc4_with_key(std::string_view key) {
  auto result = std::make_shared<cipher>(cipher_algorithm::rc4, cipher_mode::none);
  result->init(reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0,
               cipher_operation::encrypt_nopad);
  return result;
}

// Collects what is written. (Boost's back_inserter over a std::string makes
// g++ 12 -O3 warn about an impossible overlap inside std::string.)
class string_sink {
 public:
  using char_type = char;
  using category = boost::iostreams::sink_tag;

  // Keeps a pointer, as Boost stores a copy of the sink and that copy must still write to the
  // caller's string. The string has to outlive the stream.
  explicit string_sink(std::string& out) : out_(&out) {}

  std::streamsize write(const char* data, std::streamsize count) {
    out_->append(data, static_cast<std::size_t>(count));
    return count;
  }

 private:
  std::string* out_;
};

class symetric_cryptor_filter_test : public ::testing::Test {
 protected:
  // RC4 belongs to the legacy provider in OpenSSL 3, so providers are loaded before a cipher is
  // set up.
  void SetUp() override { test_support::load_openssl_providers(); }
};

TEST_F(symetric_cryptor_filter_test, writing_encrypts_and_reading_decrypts) {
  std::string sealed;
  {
    boost::iostreams::filtering_ostream out;
    out.push(filter(rc4_with_key("Key")), 2);  // tiny buffer: many pieces
    out.push(string_sink(sealed));
    out << "Plaintext";
  }
  // Read only after the block above has destroyed the stream, which flushes what its buffers still
  // held. Nine bytes in give nine bytes out.
  EXPECT_EQ(test_support::to_hex(sealed), "bbf316e8d940af0ad3");

  // A long text crosses the filter's own buffers on both sides.
  std::string plain(100000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers whose size
  // is a power of two.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
  std::string long_sealed;
  {
    boost::iostreams::filtering_ostream out;
    out.push(filter(rc4_with_key("nine-byte")));
    out.push(string_sink(long_sealed));
    out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  }
  boost::iostreams::filtering_istream in;
  in.push(filter(rc4_with_key("nine-byte")), 7);
  in.push(boost::iostreams::array_source(long_sealed.data(), long_sealed.size()));
  const std::string opened{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(opened, plain);
}

// A sink that takes at most `limit` bytes a call and refuses every other
// call outright, as a pipe or socket under pressure may.
class grudging_sink {
 public:
  using char_type = char;
  using category = boost::iostreams::sink_tag;

  grudging_sink(std::string& out, std::streamsize limit) : out_(&out), limit_(limit) {}

  std::streamsize write(const char* data, std::streamsize count) {
    // The flag flips before it is tested, so the first call is refused, the second takes data, the
    // third is refused, and so on.
    if ((refuse_ = !refuse_)) return 0;
    const std::streamsize taken = std::min(count, limit_);
    out_->append(data, static_cast<std::size_t>(taken));
    return taken;
  }

 private:
  std::string* out_;
  std::streamsize limit_;
  bool refuse_ = false;
};

TEST_F(symetric_cryptor_filter_test, short_writes_resubmitted_keep_the_keystream) {
  std::string plain(10000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 % 253);
  std::string expected;
  {
    boost::iostreams::filtering_ostream out;
    out.push(filter(rc4_with_key("nine-byte")));
    out.push(string_sink(expected));
    out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  }

  for (const std::streamsize limit : {1, 1000, 5000}) {
    SCOPED_TRACE(limit);
    std::string sealed;
    grudging_sink sink(sealed, limit);
    filter cryptor(rc4_with_key("nine-byte"));
    // The caller's side of the contract: what was not taken is offered again.
    const auto total = static_cast<std::streamsize>(plain.size());
    std::streamsize offered = 0;
    // The call limit ends the loop if the filter stops making progress; the check after the loop
    // then fails instead of the test hanging.
    for (int calls = 0; offered < total && calls < 100000; ++calls) {
      const std::streamsize taken = cryptor.write(sink, plain.data() + offered, total - offered);
      ASSERT_GE(taken, 0);
      ASSERT_LE(taken, total - offered);
      // The filter may report only bytes that reached the sink. If it kept encrypted bytes back
      // without counting them, the caller would offer them again and they would be encrypted at a
      // later keystream position.
      ASSERT_EQ(static_cast<std::size_t>(offered + taken), sealed.size());
      offered += taken;
    }
    EXPECT_EQ(sealed, expected);
  }
}

}  // namespace
