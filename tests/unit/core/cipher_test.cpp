/*
 * Checks the cipher wrapper over OpenSSL against known vectors, round trips and refused input. A
 * cipher is built from an algorithm and a mode, then takes init, any number of update calls and,
 * for padded block modes, final, which writes behind what update wrote. Errors come in two ways:
 * init throws, while update and final return either a size or an error code. Output buffers are
 * larger than the input where a block cipher may need the room.
 */
#include "core/crypto/cipher.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>

#include <string>
#include <vector>

#include "support/crypto_test_support.h"

namespace {

using core::crypto::cipher;
using core::crypto::cipher_algorithm;
using core::crypto::cipher_error;
using core::crypto::cipher_mode;
using core::crypto::cipher_operation;
using test_support::from_hex;
using test_support::to_hex;

class cipher_test : public ::testing::Test {
 protected:
  // OpenSSL 3 keeps RC4 in its legacy provider, so providers are loaded before a test sets up its
  // cipher.
  void SetUp() override { test_support::load_openssl_providers(); }
};

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(cipher_test, rc4_matches_the_published_vector_and_is_its_own_inverse) {
  const auto key = bytes_of("Key");
  const auto plain = bytes_of("Plaintext");
  cipher encrypting(cipher_algorithm::rc4, cipher_mode::none);
  encrypting.init(key.data(), key.size(), nullptr, 0, cipher_operation::encrypt_nopad);
  std::vector<unsigned char> buffer = plain;
  // Input and output are the same buffer, so this also covers encrypting in place.
  const auto out = encrypting.update(buffer.data(), buffer.size(), buffer.data(), buffer.size());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size, plain.size());
  EXPECT_EQ(to_hex(buffer), "bbf316e8d940af0ad3");

  cipher decrypting(cipher_algorithm::rc4, cipher_mode::none);
  // RC4 XORs the data with a key stream, so running the encrypt operation again with the same key
  // gives the plain text back.
  decrypting.init(key.data(), key.size(), nullptr, 0, cipher_operation::encrypt_nopad);
  std::vector<unsigned char> back(plain.size());
  ASSERT_TRUE(decrypting.update(back.data(), back.size(), buffer.data(), buffer.size()));
  EXPECT_EQ(back, plain);
}

TEST_F(cipher_test, rc4_keeps_its_key_stream_across_updates_and_restarts_on_init) {
  const auto key = bytes_of("nine-byte");
  const auto plain = bytes_of("0123456789");
  cipher rc4(cipher_algorithm::rc4, cipher_mode::none);
  rc4.init(key.data(), key.size(), nullptr, 0, cipher_operation::encrypt_nopad);
  std::vector<unsigned char> whole(10);
  ASSERT_TRUE(rc4.update(whole.data(), 10, plain.data(), 10));

  // Goes back to the start of the key stream. Without it the pieces would be encrypted with bytes
  // 11 to 20 of the stream and differ from whole.
  rc4.init(key.data(), key.size(), nullptr, 0, cipher_operation::encrypt_nopad);
  std::vector<unsigned char> pieces(10);
  // The second update must go on at byte 5 of the key stream; starting over there would spoil the
  // last six bytes.
  ASSERT_TRUE(rc4.update(pieces.data(), 4, plain.data(), 4));
  ASSERT_TRUE(rc4.update(pieces.data() + 4, 6, plain.data() + 4, 6));
  EXPECT_EQ(pieces, whole);
}

TEST_F(cipher_test, init_reports_unusable_combinations) {
  struct row {
    cipher_algorithm algorithm;
    cipher_mode mode;
    std::size_t key_length;
    std::size_t iv_length;
    std::string message;
  };
  // The first three rows give no usable cipher, and the message names the OpenSSL call that
  // failed. The last three name a real cipher with a wrong key or IV length, and the message holds
  // the expected and the given number.
  const row rows[] = {
      {cipher_algorithm::aes128, cipher_mode::none, 16, 0, "EVP_CipherInit_ex2() failed"},
      {cipher_algorithm::des_ede3, cipher_mode::ctr, 24, 0, "EVP_CipherInit_ex2() failed"},
      {static_cast<cipher_algorithm>(9), cipher_mode::cbc, 16, 16, "EVP_CipherInit_ex2() failed"},
      {cipher_algorithm::aes256, cipher_mode::cbc, 16, 16, "expected key length of 32 but got 16"},
      {cipher_algorithm::aes128, cipher_mode::cbc, 16, 8, "expected iv length of 16 but got 8"},
      {cipher_algorithm::des_ede3, cipher_mode::cbc, 24, 16, "expected iv length of 8 but got 16"},
  };
  // As long as the largest lengths in the rows, 32 and 16, so a length passed to init does not
  // reach past the buffers.
  const std::vector<unsigned char> key(32, 1), iv(16, 2);
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    cipher c(r.algorithm, r.mode);
    try {
      c.init(key.data(), r.key_length, iv.data(), r.iv_length, cipher_operation::encrypt_pad);
      ADD_FAILURE() << "init succeeded";
    } catch (const std::exception& e) {
      // Callers catch std::exception; what they catch is a cipher_error
      // wrapped by Boost.
      EXPECT_EQ(std::string(e.what()), r.message);
      EXPECT_NE(dynamic_cast<const cipher_error*>(&e), nullptr);
      EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
    }
  }
}

TEST_F(cipher_test, ecb_ignores_any_iv) {
  // The AES-128 example of FIPS-197, appendix C.1.
  std::vector<unsigned char> key(16), plain(16);
  for (unsigned char i = 0; i < 16; ++i) {
    key[i] = i;
    // Repeats the hex digit: 10 gives 0xaa and 15 gives 0xff, which still fits a byte.
    plain[i] = static_cast<unsigned char>(i * 0x11);
  }
  // One IV is shorter than a block and one fills it. ECB uses neither, so init must not refuse the
  // 3 bytes and both runs must give the same block.
  const std::vector<unsigned char> short_iv(3, 2), full_iv(16, 9);
  for (const auto* iv : {&short_iv, &full_iv}) {
    SCOPED_TRACE(iv->size());
    cipher c(cipher_algorithm::aes128, cipher_mode::ecb);
    c.init(key.data(), key.size(), iv->data(), iv->size(), cipher_operation::encrypt_nopad);
    // An update may write up to a block less one byte more than its input, hence the 15 spare
    // bytes. The size it returns, 16 here, is what counts.
    std::vector<unsigned char> sealed(plain.size() + 15);
    const auto result = c.update(sealed.data(), sealed.size(), plain.data(), plain.size());
    ASSERT_TRUE(result);
    sealed.resize(result->size);
    EXPECT_EQ(to_hex(sealed), "69c4e0d86a7b0430d8cdb78070b4c55a");
  }
}

TEST_F(cipher_test, block_mode_pads_when_asked_and_fails_final_otherwise) {
  const std::vector<unsigned char> key(16, 7), iv(16, 9);
  const auto plain = bytes_of("twenty bytes of text");
  // Room for 15 bytes beyond the input in update and for one padding block in final.
  std::vector<unsigned char> sealed(plain.size() + 15 + 16);

  cipher encrypting(cipher_algorithm::aes128, cipher_mode::cbc);
  encrypting.init(key.data(), key.size(), iv.data(), iv.size(), cipher_operation::encrypt_pad);
  const auto head = encrypting.update(sealed.data(), sealed.size(), plain.data(), plain.size());
  ASSERT_TRUE(head);
  const auto tail = encrypting.final(sealed.data() + head->size, sealed.size() - head->size);
  ASSERT_TRUE(tail);
  // Of the 20 bytes, update writes the first full block of 16. The other 4 are filled up with 12
  // padding bytes and come out of final as the second block.
  ASSERT_EQ(head->size + tail->size, 32u);

  cipher decrypting(cipher_algorithm::aes128, cipher_mode::cbc);
  decrypting.init(key.data(), key.size(), iv.data(), iv.size(), cipher_operation::decrypt_pad);
  std::vector<unsigned char> opened(32 + 15);
  // With padding on, OpenSSL holds back the last block until final, which strips the 12 padding
  // bytes: 16 bytes come from here and 4 from final.
  const auto body = decrypting.update(opened.data(), opened.size(), sealed.data(), 32);
  ASSERT_TRUE(body);
  const auto rest = decrypting.final(opened.data() + body->size, opened.size() - body->size);
  ASSERT_TRUE(rest);
  opened.resize(body->size + rest->size);
  EXPECT_EQ(opened, plain);

  cipher unpadded(cipher_algorithm::aes128, cipher_mode::cbc);
  unpadded.init(key.data(), key.size(), iv.data(), iv.size(), cipher_operation::encrypt_nopad);
  ASSERT_TRUE(unpadded.update(sealed.data(), sealed.size(), plain.data(), plain.size()));
  // Update kept the 4 bytes that fill no block. With padding off there is no way to complete them,
  // so final returns an error where the padded run gave a block.
  const auto refused = unpadded.final(sealed.data(), sealed.size());
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::invalid_argument));
}

}  // namespace
