// The install command's signature check: Ed25519 over the payload digest
// with the public key built into the program.
#pragma once

#include "app/package/package_keys.h"
#include "app/package/update_archive.h"

namespace cli {

/// A verifier that accepts exactly the signatures made with the private
/// half of `public_key` over the digest. The view must outlive the
/// verifier (the built-in key always does). OpenSSL set-up failures throw
/// std::runtime_error from the call.
package_verifier_t make_package_verifier(
    core::array_view<unsigned char> public_key = package_public_key());

}  // namespace cli
