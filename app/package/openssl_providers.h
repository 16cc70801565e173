// The OpenSSL providers a package needs: "legacy" for RC4 and "default"
// for everything else (loading one explicitly stops the default one from
// loading by itself).
#pragma once

struct ossl_provider_st;

namespace cli {

/// Loads "legacy" and "default" and registers MD2; unloads both when
/// destroyed.
class openssl_providers {
 public:
  /// Throws std::runtime_error "OpenSSL: failed to load 'legacy' provider."
  /// or "OpenSSL: failed to load 'default' provider.".
  openssl_providers();
  ~openssl_providers();
  openssl_providers(const openssl_providers&) = delete;
  openssl_providers& operator=(const openssl_providers&) = delete;

 private:
  void unload();

  ossl_provider_st* legacy_ = nullptr;
  ossl_provider_st* default_ = nullptr;
};

}  // namespace cli
