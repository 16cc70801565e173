// Ed25519 signatures (pure Ed25519: the message is signed as it is).
//
// A wrong signature is a false result; only an OpenSSL set-up failure
// throws std::runtime_error.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "core/array_view.h"

struct evp_pkey_st;

namespace core::crypto {

inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

/// Whether `signature` is a valid signature of `message` under the raw
/// 32-byte `public_key`. Throws std::runtime_error when OpenSSL cannot
/// set up the check.
bool ed25519_verify(array_view<unsigned char> public_key, array_view<unsigned char> signature,
                    array_view<unsigned char> message);

/// A private signing key, read from PEM text (as `openssl genpkey
/// -algorithm ed25519` writes it).
class ed25519_private_key {
 public:
  /// Throws std::runtime_error when the text holds no Ed25519 private key.
  explicit ed25519_private_key(std::string_view pem);

  /// The signature of `message`. Throws std::runtime_error.
  [[nodiscard]] std::array<unsigned char, ed25519_signature_size> sign(
      array_view<unsigned char> message) const;
  /// The raw public half.
  [[nodiscard]] std::array<unsigned char, ed25519_public_key_size> public_key() const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace core::crypto
