// A symmetric cipher over one OpenSSL cipher context.
//
// Set-up failures (constructor, init) throw cipher_error wrapped in
// boost::wrapexcept, so callers catch them as std::exception. update and
// final never throw: they return the produced bytes or an error code
// (EINVAL, generic category). RC4 needs OpenSSL's "legacy" provider, which
// the caller loads.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <system_error>

#include "core/error_code.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace core::crypto {

/// Thrown (as boost::wrapexcept<cipher_error>) when a cipher cannot be set up.
class cipher_error : public std::exception {
 public:
  explicit cipher_error(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Tag of a stream cipher whose output is always as long as its input.
struct rc4 {};

enum class cipher_algorithm : int { rc4 = 0, aes128 = 1, aes192 = 2, aes256 = 3, des_ede3 = 4 };
enum class cipher_mode : int { none = 0, cbc = 1, ecb = 2, ctr = 3 };
/// Direction and block padding of init.
enum class cipher_operation : int {
  encrypt_pad = 0,
  encrypt_nopad = 1,
  decrypt_pad = 2,
  decrypt_nopad = 3,
};

/// The bytes an update or final produced.
struct cipher_view_t {
  unsigned char* data = nullptr;
  std::size_t size = 0;
};

class cipher {
 public:
  /// Selects the algorithm; an unsupported combination constructs and fails
  /// at init. Throws cipher_error when no context can be allocated.
  cipher(cipher_algorithm algorithm, cipher_mode mode);
  ~cipher();
  cipher(const cipher&) = delete;
  cipher& operator=(const cipher&) = delete;

  /// (Re)starts the context with a key and IV. Throws cipher_error.
  void init(const unsigned char* key, std::size_t key_length, const unsigned char* iv,
            std::size_t iv_length, cipher_operation operation);
  /// Transforms `length` input bytes into `output` (which may be `input`).
  /// Terminates when `capacity` is smaller than `length`: block modes need
  /// length + block size - 1.
  [[nodiscard]] result<cipher_view_t> update(unsigned char* output, std::size_t capacity,
                                             const unsigned char* input, std::size_t length);
  /// Writes what the context still holds (a padded last block).
  [[nodiscard]] result<cipher_view_t> final(unsigned char* output, std::size_t capacity);

 private:
  evp_cipher_ctx_st* context_ = nullptr;
  const evp_cipher_st* algorithm_ = nullptr;
};

}  // namespace core::crypto
