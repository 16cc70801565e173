#include "core/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/crypto_test_support.h"

namespace {

using core::crypto::ed25519_private_key;
using core::crypto::ed25519_verify;
using test_support::from_hex;
using test_support::to_hex;

// The first test vector of RFC 8032 (empty message).
const std::string rfc_public_key =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string rfc_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
    "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
// Its secret key as PKCS#8 PEM.
const std::string rfc_private_pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";

class ed25519_test : public ::testing::Test {
 protected:
  void SetUp() override { test_support::load_openssl_providers(); }
};

TEST_F(ed25519_test, verifies_the_published_vector_and_rejects_any_change) {
  const auto key = from_hex(rfc_public_key);
  const auto signature = from_hex(rfc_signature);
  const std::vector<unsigned char> empty;
  EXPECT_TRUE(ed25519_verify(key, signature, empty));

  auto flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(key, flipped, empty));
  const std::vector<unsigned char> other_message{0};
  EXPECT_FALSE(ed25519_verify(key, signature, other_message));
  EXPECT_FALSE(ed25519_verify(key, {signature.data(), 63}, empty));
}

TEST_F(ed25519_test, a_public_key_of_the_wrong_size_throws) {
  const auto key = from_hex(rfc_public_key);
  const auto signature = from_hex(rfc_signature);
  try {
    ed25519_verify({key.data(), 31}, signature, {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EVP_PKEY_new_raw_public_key() failed");
  }
}

TEST_F(ed25519_test, a_pem_private_key_signs_deterministically) {
  const ed25519_private_key key(rfc_private_pem);
  EXPECT_EQ(to_hex(key.public_key()), rfc_public_key);
  EXPECT_EQ(to_hex(key.sign({})), rfc_signature);

  const std::vector<unsigned char> message{1, 2, 3};
  const auto signature = key.sign(message);
  EXPECT_TRUE(ed25519_verify(key.public_key(), signature, message));
}

TEST_F(ed25519_test, private_keys_other_than_ed25519_are_refused) {
  const std::string x25519_pem =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VuBCIEILh5RPkSExhrYLjb+jZCzYl4XoGLGYs4PKVGEH+mV9Vz\n"
      "-----END PRIVATE KEY-----\n";
  try {
    ed25519_private_key key(x25519_pem);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the private key is not an Ed25519 key");
  }
  try {
    ed25519_private_key key("not a key");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read the private key: ", 0), 0u) << e.what();
  }
}

}  // namespace
