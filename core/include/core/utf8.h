// Checking text for well-formed UTF-8.
#pragma once

#include <string_view>

namespace core {

/// Whether `text` is well-formed UTF-8 as the Unicode Standard defines it
/// (shortest forms only, no surrogates, nothing above U+10FFFF) and holds no
/// NUL byte.
bool is_valid_utf8(std::string_view text);

}  // namespace core
