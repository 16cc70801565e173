// The crypto wrappers: the only users of OpenSSL's cipher, digest and
// signature calls. See each header for its contract.
#pragma once

#include "core/crypto/cipher.h"
#include "core/crypto/digest.h"
#include "core/crypto/ed25519.h"
