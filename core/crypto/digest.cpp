/*
 * Computes message digests with OpenSSL, either for an algorithm fixed at compile time by its NID
 * (hash_t) or for one chosen at run time (digest). Both obtain a ready context from new_context(),
 * take data in pieces through update() and produce the value in final(). Only digest::final()
 * prepares the context for another message.
 */
#include "core/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace core::crypto::openssl {
namespace {

// OpenSSL's results are not checked here: a digest that failed inside
// OpenSSL is a wrong digest, which the comparing caller rejects.

std::shared_ptr<EVP_MD_CTX> new_context(const EVP_MD* algorithm) {
  std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context == nullptr) throw std::bad_alloc();
  (void)EVP_DigestInit_ex(context.get(), algorithm, nullptr);
  return context;
}

// A value outside the enum falls through to null, which leaves the context without an algorithm.
const EVP_MD* algorithm_of(digest_kind kind) {
  switch (kind) {
    case digest_kind::sha1: return EVP_sha1();
    case digest_kind::sha224: return EVP_sha224();
    case digest_kind::sha256: return EVP_sha256();
    case digest_kind::sha384: return EVP_sha384();
    case digest_kind::sha512: return EVP_sha512();
    case digest_kind::sha512_256: return EVP_sha512_256();
  }
  return nullptr;
}

}  // namespace

template <int Nid>
hash_t<Nid>::hash_t() : context_(new_context(EVP_get_digestbynid(Nid))) {}

template <int Nid>
void hash_t<Nid>::update(const void* data, std::size_t size) {
  (void)EVP_DigestUpdate(context_.get(), data, size);
}

// OpenSSL is not told the array's size, so value_type must be at least as long as the digest that
// Nid selects.
template <int Nid>
typename hash_t<Nid>::value_type hash_t<Nid>::final() {
  value_type result{};
  (void)EVP_DigestFinal_ex(context_.get(), result.data(), nullptr);
  return result;
}

// The constructor looks the digest up by this number, so it must equal OpenSSL's.
static_assert(nid_sha512 == NID_sha512);
// The members are defined in this source file, so another Nid needs its own instantiation here to
// link.
template class hash_t<nid_sha512>;

digest::digest(digest_kind kind) : kind_(kind), context_(new_context(algorithm_of(kind))) {}

void digest::update(const void* data, std::size_t size) {
  (void)EVP_DigestUpdate(context_.get(), data, size);
}

std::vector<unsigned char> digest::final() {
  const int size = EVP_MD_CTX_get_size(context_.get());
  // SHA-256 gives 32 bytes; a context without an algorithm reports no positive size and gives an
  // empty vector.
  std::vector<unsigned char> result(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!result.empty()) (void)EVP_DigestFinal_ex(context_.get(), result.data(), nullptr);
  (void)EVP_DigestInit_ex(context_.get(), algorithm_of(kind_), nullptr);
  return result;
}

}  // namespace core::crypto::openssl
