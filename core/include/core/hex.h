// Lowercase hexadecimal text of bytes, two digits a byte, the high nibble
// first: how digests and raw names are spelled in the program's text files
// and messages. Nothing here throws but allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

/// Appends the digits of `bytes` to `out`.
void append_lower_hex(std::string& out, std::string_view bytes);

/// The digits of `bytes`; of the `size` bytes at `data`.
[[nodiscard]] std::string to_lower_hex(std::string_view bytes);
[[nodiscard]] std::string to_lower_hex(const void* data, std::size_t size);

/// The bytes that `hex` spells into `bytes`: false (with `bytes`
/// unspecified) for an odd number of digits or anything but 0-9 and a-f.
[[nodiscard]] bool parse_lower_hex(std::string_view hex, std::string& bytes);

/// Whether `text` is exactly `digits` lowercase hex digits.
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace core
