// Helpers for tests that use the crypto wrappers: OpenSSL providers (RC4
// lives in "legacy"; loading it explicitly stops "default" from loading on
// its own) and hex conversion.
#pragma once

#include <openssl/provider.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

/// Loads "legacy" and "default" once for the whole test process; they are
/// unloaded at exit, before the leak checker of a sanitizer build looks.
inline void load_openssl_providers() {
  struct providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    ~providers() {
      if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    }
  };
  static const providers loaded;
  if (loaded.legacy == nullptr || loaded.fallback == nullptr) std::abort();
}

inline std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const auto element : bytes) {
    const auto byte = static_cast<unsigned char>(element);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

}  // namespace test_support
