// Builds update archives in memory for the tests, byte by byte, so that
// each test can damage exactly the part it is about.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/package/package_verifier.h"
#include "core/crypto/cipher.h"
#include "core/crypto/digest.h"
#include "core/crypto/ed25519.h"
#include "support/crypto_test_support.h"

namespace test_support {

/// The key pair of the first test vector of RFC 8032.
inline const core::crypto::ed25519_private_key& test_signing_key() {
  static const core::crypto::ed25519_private_key key(
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
      "-----END PRIVATE KEY-----\n");
  return key;
}

inline cli::package_verifier_t test_verifier() {
  static const auto public_key = test_signing_key().public_key();
  return cli::make_package_verifier(public_key);
}

inline std::string little_endian(std::uint64_t value, int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

struct test_entry {
  std::string name;
  std::string content;
  std::uint32_t mode = 0644;
  std::uint32_t type = 0;
};

/// The plain entry stream, with a terminator unless told otherwise.
inline std::string entry_stream(const std::vector<test_entry>& entries, bool terminated = true) {
  std::string stream;
  for (const test_entry& e : entries) {
    stream += little_endian(e.name.size(), 8) + e.name + little_endian(e.content.size(), 8) +
              little_endian(e.mode, 4) + little_endian(e.type, 4) + e.content;
  }
  if (terminated) stream += std::string(24, '\0');
  return stream;
}

inline std::string zstd_compress(const std::string& plain) {
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  return packed;
}

inline std::string rc4(const std::string& key, std::string bytes) {
  load_openssl_providers();
  core::crypto::cipher c(core::crypto::cipher_algorithm::rc4, core::crypto::cipher_mode::none);
  c.init(reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0,
         core::crypto::cipher_operation::encrypt_nopad);
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  if (!c.update(data, bytes.size(), data, bytes.size())) std::abort();
  return bytes;
}

inline std::string sign_payload(const std::string& payload) {
  core::crypto::openssl::hash_t<674> hash;
  hash.update(payload);
  const auto signature = test_signing_key().sign(hash.final());
  return {signature.begin(), signature.end()};
}

inline const std::string& platform_id_bytes() {
  static const std::string bytes = little_endian(0x2000000000000002, 8);
  return bytes;
}

/// A signed archive: `header` (magic, maybe platform id), then the
/// payload (the entry stream compressed and encrypted with `key`).
inline std::string signed_archive(const std::string& header, const std::string& key,
                                  const std::string& plain_stream) {
  const std::string payload = rc4(key, zstd_compress(plain_stream));
  return header + payload + sign_payload(payload);
}

}  // namespace test_support
