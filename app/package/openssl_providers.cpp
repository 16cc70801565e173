/*
 * Ties two provider handles to one object's lifetime: construction yields both or throws with
 * neither kept.
 */
#include "app/package/openssl_providers.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <stdexcept>

namespace cli {

openssl_providers::openssl_providers()
    : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")),
      default_(OSSL_PROVIDER_load(nullptr, "default")) {
  if (legacy_ == nullptr || default_ == nullptr) {
    // Noted before unload(), which nulls both pointers; tested afterwards, a missing default
    // provider would be reported as legacy.
    const bool legacy_missing = legacy_ == nullptr;
    // A constructor that throws gets no destructor call, so whichever provider did load is
    // released here.
    unload();
    throw std::runtime_error(legacy_missing ? "OpenSSL: failed to load 'legacy' provider."
                                            : "OpenSSL: failed to load 'default' provider.");
  }
#ifndef OPENSSL_NO_MD2
  EVP_add_digest(EVP_md2());
#endif
}

openssl_providers::~openssl_providers() { unload(); }

void openssl_providers::unload() {
  if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  default_ = nullptr;
  legacy_ = nullptr;
}

}  // namespace cli
