/*
 * Checks the OpenSSL digest wrappers against known hashes of "abc". Data goes in through any
 * number of update calls and final returns the raw bytes, which are compared as hex. The fixture
 * loads the OpenSSL providers before each test.
 */
#include "core/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "support/crypto_test_support.h"

namespace {

using core::crypto::openssl::digest;
using core::crypto::openssl::digest_kind;
using core::crypto::openssl::hash_t;
using test_support::to_hex;

constexpr const char* sha512_of_abc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
constexpr const char* sha256_of_abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class digest_test : public ::testing::Test {
 protected:
  void SetUp() override { test_support::load_openssl_providers(); }
};

TEST_F(digest_test, sha512_of_abc_fed_in_pieces) {
  hash_t<674> hash;
  // Two updates must hash as the one message "abc"; where the pieces are cut must not matter.
  hash.update("a");
  hash.update("bc");
  EXPECT_EQ(to_hex(hash.final()), sha512_of_abc);
}

TEST_F(digest_test, each_kind_selects_its_algorithm) {
  struct row {
    digest_kind kind;
    std::string hex;
  };
  // The shorter kinds are not cut-off longer ones: SHA-512/256 starts with 53048e and SHA-512 with
  // ddaf35, so a mix-up shows. The last row casts a bare number to the kind and must get through
  // update and final without an exception.
  const row rows[] = {
      {digest_kind::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {digest_kind::sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {digest_kind::sha256, sha256_of_abc},
      {digest_kind::sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {digest_kind::sha512, sha512_of_abc},
      {digest_kind::sha512_256, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {static_cast<digest_kind>(6), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    digest d(r.kind);
    d.update("abc");
    EXPECT_EQ(to_hex(d.final()), r.hex);
  }
}

TEST_F(digest_test, a_finished_digest_starts_a_new_message) {
  digest d(digest_kind::sha256);
  d.update("an earlier message");
  (void)d.final();
  // Nothing is set up again in between, so final itself must have cleared the state; otherwise the
  // earlier message would still count in this hash.
  d.update("abc");
  EXPECT_EQ(to_hex(d.final()), sha256_of_abc);
}

}  // namespace
