// The keys built into the program (build settings, see
// app/package/CMakeLists.txt): the public key that packages are signed
// for, and the RC4 keys of the two archive layouts.
#pragma once

#include "core/array_view.h"

namespace cli {

/// The raw 32-byte Ed25519 public key of the packaging side.
core::array_view<unsigned char> package_public_key();
/// The RC4 key of base-layout archives: 9 text bytes.
core::array_view<unsigned char> builtin_archive_key();
/// The RC4 key of platform-layout archives.
core::array_view<unsigned char> package_key();

}  // namespace cli
