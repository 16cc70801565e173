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

/// Loads "legacy" and "default" once for the whole test process.
inline void load_openssl_providers() {
  static const bool loaded = [] {
    return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
           OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  }();
  if (!loaded) std::abort();
}

inline std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

}  // namespace test_support
