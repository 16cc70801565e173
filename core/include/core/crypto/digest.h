// Message digests over OpenSSL: hash_t fixes the algorithm at compile time
// by its OpenSSL object identifier, digest chooses it at run time.
//
// Neither checks OpenSSL's results: a digest that failed inside OpenSSL is
// a wrong digest, which the comparing caller rejects.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace core::crypto::openssl {

/// OpenSSL's identifier of SHA-512.
inline constexpr int nid_sha512 = 674;

/// Digest size of an algorithm known by its identifier.
template <int Nid>
struct hash_size;
template <>
struct hash_size<nid_sha512> {
  static constexpr std::size_t value = 64;
};

/// One message digest; hash_t<674> is SHA-512.
template <int Nid>
class hash_t {
 public:
  using value_type = std::array<unsigned char, hash_size<Nid>::value>;

  /// Ready to take the message.
  hash_t();
  /// Adds `size` bytes of the message.
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  /// The digest of everything added; call once.
  value_type final();

 private:
  std::shared_ptr<evp_md_ctx_st> context_;
};

extern template class hash_t<nid_sha512>;

enum class digest_kind : int {
  sha1 = 0,
  sha224 = 1,
  sha256 = 2,
  sha384 = 3,
  sha512 = 4,
  sha512_256 = 5,
};

/// A reusable message digest: after final it starts a new message.
class digest {
 public:
  explicit digest(digest_kind kind);
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  /// The digest of the message so far (empty for an unknown kind).
  std::vector<unsigned char> final();
  [[nodiscard]] digest_kind kind() const { return kind_; }

 private:
  digest_kind kind_;
  std::shared_ptr<evp_md_ctx_st> context_;
};

}  // namespace core::crypto::openssl
