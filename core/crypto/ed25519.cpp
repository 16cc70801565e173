/*
 * Signs and verifies Ed25519 messages through OpenSSL's EVP interface. A private key is parsed
 * once from PEM and then serves sign() and public_key(), while ed25519_verify() builds its key
 * from raw bytes on each call. Every signing or verification creates its own digest context. A
 * signature that does not match is an ordinary false; unusable keys and failed setup throw
 * std::runtime_error.
 */
#include "core/crypto/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include <fmt/core.h>

namespace core::crypto {
namespace {

using md_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

/// The oldest queued OpenSSL error as text.
std::string openssl_error_text() { return ERR_error_string(ERR_get_error(), nullptr); }

// Throws instead of returning null, so callers use the context unchecked.
md_context new_md_context() {
  md_context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context == nullptr) throw std::runtime_error("EVP_MD_CTX_new() failed");
  return context;
}

}  // namespace

// The key must be the raw 32 bytes; another length throws, it does not return false.
bool ed25519_verify(array_view<unsigned char> public_key, array_view<unsigned char> signature,
                    array_view<unsigned char> message) {
  const md_context context = new_md_context();
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  if (key == nullptr) throw std::runtime_error("EVP_PKEY_new_raw_public_key() failed");
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separately
  // named digest for it.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw std::runtime_error(
        fmt::format("EVP_DigestVerifyInit() failed: {}", openssl_error_text()));
  }
  // Just 1 means valid. Zero and negative results both become false, so a signature of the wrong
  // length, say 63 bytes, is rejected like a forged one.
  const bool valid = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                      message.data(), message.size()) == 1;
  // A rejected signature leaves its reason queued; it is not ours to report.
  ERR_clear_error();
  return valid;
}

ed25519_private_key::ed25519_private_key(std::string_view pem) {
  // The BIO reads the caller's memory in place, so pem has to stay alive until parsing ends, which
  // is within this constructor.
  const std::unique_ptr<BIO, decltype(&BIO_free)> text(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (text == nullptr) throw std::bad_alloc();
  key_.reset(PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (key_ == nullptr) {
    throw std::runtime_error(fmt::format("cannot read the private key: {}", openssl_error_text()));
  }
  // PEM can equally hold an RSA or EC key. Checking the type here lets sign() and public_key()
  // rely on the fixed Ed25519 sizes.
  if (EVP_PKEY_get_id(key_.get()) != EVP_PKEY_ED25519) {
    throw std::runtime_error("the private key is not an Ed25519 key");
  }
}

// Ed25519 is deterministic: the same key and message give the same signature.
std::array<unsigned char, ed25519_signature_size> ed25519_private_key::sign(
    array_view<unsigned char> message) const {
  const md_context context = new_md_context();
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    throw std::runtime_error(fmt::format("EVP_DigestSignInit() failed: {}", openssl_error_text()));
  }
  std::array<unsigned char, ed25519_signature_size> signature{};
  // Passes the room available in and the length written out. Anything but the full 64 bytes counts
  // as failure, so a partly filled array is never returned.
  std::size_t size = signature.size();
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    throw std::runtime_error(fmt::format("EVP_DigestSign() failed: {}", openssl_error_text()));
  }
  return signature;
}

// Derived from the private key, in the raw form that ed25519_verify() takes.
std::array<unsigned char, ed25519_public_key_size> ed25519_private_key::public_key() const {
  std::array<unsigned char, ed25519_public_key_size> key{};
  std::size_t size = key.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &size) != 1 || size != key.size()) {
    throw std::runtime_error(
        fmt::format("EVP_PKEY_get_raw_public_key() failed: {}", openssl_error_text()));
  }
  return key;
}

}  // namespace core::crypto
