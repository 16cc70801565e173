#include "core/iostreams/symetric_cryptor_filter.h"

#include <gtest/gtest.h>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <iterator>
#include <string>

#include "support/crypto_test_support.h"

namespace {

using core::crypto::cipher;
using core::crypto::cipher_algorithm;
using core::crypto::cipher_mode;
using core::crypto::cipher_operation;
using filter = core::iostreams::symetric_cryptor_filter<core::crypto::rc4>;

std::shared_ptr<cipher> rc4_with_key(std::string_view key) {
  auto result = std::make_shared<cipher>(cipher_algorithm::rc4, cipher_mode::none);
  result->init(reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0,
               cipher_operation::encrypt_nopad);
  return result;
}

class symetric_cryptor_filter_test : public ::testing::Test {
 protected:
  void SetUp() override { test_support::load_openssl_providers(); }
};

TEST_F(symetric_cryptor_filter_test, writing_encrypts_and_reading_decrypts) {
  std::string sealed;
  {
    boost::iostreams::filtering_ostream out;
    out.push(filter(rc4_with_key("Key")), 2);  // tiny buffer: many pieces
    out.push(boost::iostreams::back_inserter(sealed));
    out << "Plaintext";
  }
  EXPECT_EQ(test_support::to_hex(sealed), "bbf316e8d940af0ad3");

  // A long text crosses the filter's own buffers on both sides.
  std::string plain(100000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
  std::string long_sealed;
  {
    boost::iostreams::filtering_ostream out;
    out.push(filter(rc4_with_key("nine-byte")));
    out.push(boost::iostreams::back_inserter(long_sealed));
    out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  }
  boost::iostreams::filtering_istream in;
  in.push(filter(rc4_with_key("nine-byte")), 7);
  in.push(boost::iostreams::array_source(long_sealed.data(), long_sealed.size()));
  const std::string opened{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(opened, plain);
}

}  // namespace
