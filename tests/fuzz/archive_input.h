// Turns a fuzz input into the bytes of a package for the archive targets.
//
// Raw encrypted bytes hardly ever decrypt and decompress into anything, so
// the first byte chooses how much of the package the rest of the input is:
//   0: the whole package file, as stored;
//   1: the plain entry stream of a base-layout package (compressed and
//      encrypted here with the built-in archive key);
//   2: the same for a platform-layout package and its package key;
//   3: the zstd stream of a base-layout package (encrypted here).
// The trailer is 64 zero bytes: the targets' verifier accepts anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/package/package_keys.h"
#include "app/package/update_archive.h"
#include "unit/app/package/archive_builder.h"

namespace fuzz_support {

inline std::string key_text(core::array_view<unsigned char> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

/// A base-layout package whose payload is `plain_stream` compressed and
/// encrypted, with a zero trailer.
inline std::string base_package(const std::string& plain_stream) {
  using namespace test_support;
  load_openssl_providers();
  return "kvupdate" + rc4(key_text(cli::builtin_archive_key()), zstd_compress(plain_stream)) +
         std::string(64, '\0');
}

/// The package bytes that `data` stands for.
inline std::string package_of(const std::uint8_t* data, std::size_t size) {
  using namespace test_support;
  load_openssl_providers();
  if (size == 0) return {};
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string trailer(64, '\0');
  switch (data[0] % 4) {
    case 0: return rest;
    case 1: return base_package(rest);
    case 2:
      return "kvupdat3" + platform_id_bytes() +
             rc4(key_text(cli::package_key()), zstd_compress(rest)) + trailer;
    default: return "kvupdate" + rc4(key_text(cli::builtin_archive_key()), rest) + trailer;
  }
}

/// Options whose verifier accepts every signature.
inline cli::archive_options_t accepting_options() {
  return {cli::package_key(),
          [](core::array_view<unsigned char>, core::array_view<unsigned char>) { return true; },
          std::nullopt};
}

}  // namespace fuzz_support
