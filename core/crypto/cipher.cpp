/*
 * Runs symmetric encryption and decryption through a single OpenSSL cipher context. The
 * constructor maps an algorithm and mode to an OpenSSL cipher, init() sets direction, key, iv and
 * padding, update() passes data through, and final() ends the message. init() has to come before
 * the other two, and calling it again resets the context for a new message. Setup failures throw
 * cipher_error, while failures in update() and final() are returned as error codes.
 */
#include "core/crypto/cipher.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/core.h>
#include <boost/throw_exception.hpp>

namespace core::crypto {
namespace {

// Null means the pair has no cipher, such as row 4, column 3 (triple DES with ctr). The
// constructor stores that null without complaint; init() then throws, because a freshly reset
// context has no cipher to fall back on.
const EVP_CIPHER* select_algorithm(cipher_algorithm algorithm, cipher_mode mode) {
  // Rows: algorithm; columns: none, cbc, ecb, ctr.
  using factory = const EVP_CIPHER* (*)();
  // The enumerators' numeric values index this table, so reordering either enum means reordering
  // the rows or columns. RC4 is a stream cipher and ignores the mode.
  static constexpr factory table[5][4] = {
      {EVP_rc4, EVP_rc4, EVP_rc4, EVP_rc4},
      {nullptr, EVP_aes_128_cbc, EVP_aes_128_ecb, EVP_aes_128_ctr},
      {nullptr, EVP_aes_192_cbc, EVP_aes_192_ecb, EVP_aes_192_ctr},
      {nullptr, EVP_aes_256_cbc, EVP_aes_256_ecb, EVP_aes_256_ctr},
      {nullptr, EVP_des_ede3_cbc, EVP_des_ede3_ecb, nullptr},
  };
  // A negative value becomes a huge unsigned one, so the upper bound check catches it too.
  const auto row = static_cast<unsigned>(algorithm);
  const auto column = static_cast<unsigned>(mode);
  if (row >= 5 || column >= 4 || table[row][column] == nullptr) return nullptr;
  return table[row][column]();
}

[[noreturn]] void fail(std::string message) {
  boost::throw_exception(cipher_error(std::move(message)));
}

bool encrypts(cipher_operation operation) {
  return operation == cipher_operation::encrypt_pad || operation == cipher_operation::encrypt_nopad;
}

bool pads(cipher_operation operation) {
  return operation == cipher_operation::encrypt_pad || operation == cipher_operation::decrypt_pad;
}

[[nodiscard]] result<cipher_view_t> produced(unsigned char* output, std::size_t capacity,
                                             int count) {
  // OpenSSL writing past the caller's buffer has already corrupted memory.
  if (count < 0 || static_cast<std::size_t>(count) > capacity) std::terminate();
  return cipher_view_t{output, static_cast<std::size_t>(count)};
}

}  // namespace

cipher::cipher(cipher_algorithm algorithm, cipher_mode mode)
    : context_(EVP_CIPHER_CTX_new()), algorithm_(select_algorithm(algorithm, mode)) {
  if (context_ == nullptr) fail("EVP_CIPHER_CTX_new() failed");
}

cipher::~cipher() {
  if (context_ != nullptr) EVP_CIPHER_CTX_free(context_);
}

void cipher::init(const unsigned char* key, std::size_t key_length, const unsigned char* iv,
                  std::size_t iv_length, cipher_operation operation) {
  const int direction = encrypts(operation) ? 1 : 0;
  // A context that could not be reset fails the initialisation below.
  (void)EVP_CIPHER_CTX_reset(context_);
  // Selects the cipher without a key: the key length can be set only once the cipher is known, and
  // must be set before the key is loaded.
  if (EVP_CipherInit_ex2(context_, algorithm_, nullptr, nullptr, direction, nullptr) == 0) {
    fail("EVP_CipherInit_ex2() failed");
  }
  // RC4 accepts varying lengths, AES just its own: 24 bytes for AES-128 throws "expected key
  // length of 16 but got 24".
  if (EVP_CIPHER_CTX_set_key_length(context_, static_cast<int>(key_length)) == 0) {
    fail(fmt::format("expected key length of {} but got {}",
                     EVP_CIPHER_CTX_get_key_length(context_), key_length));
  }
  const unsigned char* effective_iv = nullptr;
  // RC4 and the ecb ciphers use no iv, so a supplied one is not rejected. The others need the
  // exact length, 16 bytes for AES in cbc.
  if (EVP_CIPHER_CTX_get_iv_length(context_) <= 0) {
    if (iv_length != 0) effective_iv = iv;
  } else if (static_cast<std::size_t>(EVP_CIPHER_CTX_get_iv_length(context_)) != iv_length) {
    fail(fmt::format("expected iv length of {} but got {}", EVP_CIPHER_get_iv_length(algorithm_),
                     iv_length));
  } else {
    effective_iv = iv;
  }
  // The null cipher keeps the one selected above, along with its key length.
  if (EVP_CipherInit_ex2(context_, nullptr, key, effective_iv, direction, nullptr) == 0) {
    fail("EVP_CipherInit_ex2() failed");
  }
  // Always succeeds on an initialised context.
  (void)EVP_CIPHER_CTX_set_padding(context_, pads(operation) ? 1 : 0);
}

// The view covers what was written, which may be less than the input: encrypting 20 bytes with AES
// in cbc yields 16 and holds 4 back for the next call or final().
result<cipher_view_t> cipher::update(unsigned char* output, std::size_t capacity,
                                     const unsigned char* input, std::size_t length) {
  if (capacity < length) std::terminate();
  // OpenSSL counts in int: feed very large inputs in slices.
  constexpr std::size_t max_slice = std::size_t{1} << 30;
  std::size_t total = 0;
  std::size_t done = 0;
  // An empty input still makes one call. For 2.5 GiB the slices are 1, 1 and 0.5 GiB.
  do {
    const std::size_t slice = std::min(length - done, max_slice);
    int count = 0;
    if (EVP_CipherUpdate(context_, output + total, &count, input + done, static_cast<int>(slice)) ==
        0) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    if (count < 0 || static_cast<std::size_t>(count) > capacity - total) std::terminate();
    total += static_cast<std::size_t>(count);
    done += slice;
  } while (done < length);
  return cipher_view_t{output, total};
}

// Fails on bad padding when decrypting with padding, or on a leftover partial block without it.
// Encrypting 16 bytes with padded AES in cbc emits a further 16 here.
result<cipher_view_t> cipher::final(unsigned char* output, std::size_t capacity) {
  int count = 0;
  if (EVP_CipherFinal_ex(context_, output, &count) == 0) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  return produced(output, capacity, count);
}

}  // namespace core::crypto
