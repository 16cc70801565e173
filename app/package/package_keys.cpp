/*
 * Turns the hex texts of the build settings into byte arrays at compile time and hands out views
 * of them; the archive key is used as plain text instead.
 */
#include "app/package/package_keys.h"

#include <array>
#include <string_view>

#include "app/package/build_keys.h"

namespace cli {
namespace {

// Expects a hex digit: the last return takes whatever the first two ranges left as A to F.
constexpr unsigned char hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

/// The bytes of a hex text known at compile time (N counts its NUL).
template <std::size_t N>
constexpr std::array<unsigned char, (N - 1) / 2> bytes_of_hex(const char (&hex)[N]) {
  // A text of 64 digits has N = 65 with its NUL, which is odd, and gives 32 bytes.
  static_assert(N % 2 == 1, "hex keys have an even number of digits");
  std::array<unsigned char, (N - 1) / 2> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    bytes[i] = static_cast<unsigned char>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  }
  return bytes;
}

constexpr auto public_key_bytes = bytes_of_hex(build_keys::package_public_key_hex);
constexpr auto package_key_bytes = bytes_of_hex(build_keys::package_key_hex);
static_assert(public_key_bytes.size() == 32);
static_assert(sizeof build_keys::archive_key == 10);

}  // namespace

core::array_view<unsigned char> package_public_key() { return public_key_bytes; }

core::array_view<unsigned char> builtin_archive_key() {
  // The array's tenth byte is the terminating NUL, which must not become part of the key.
  return core::as_bytes(std::string_view(build_keys::archive_key, 9));
}

core::array_view<unsigned char> package_key() { return package_key_bytes; }

}  // namespace cli
