/*
 * Binds a public key into a callable signature check; the lambda copies the view, not the key
 * bytes.
 */
#include "app/package/package_verifier.h"

#include "core/crypto/ed25519.h"

namespace cli {

package_verifier_t make_package_verifier(core::array_view<unsigned char> public_key) {
  return [public_key](core::array_view<unsigned char> signature,
                      core::array_view<unsigned char> digest) {
    return core::crypto::ed25519_verify(public_key, signature, digest);
  };
}

}  // namespace cli
