// Column width of a text on a terminal.
//
// The text is decoded in the locale named by the environment (LC_ALL,
// LC_CTYPE, LANG); each code point then counts 0 (combining marks and
// format characters of Unicode 5.0, Hangul medial vowels), 2 (East Asian
// wide and full-width forms) or 1 column. Never throws beyond allocation.
#pragma once

#include <string_view>

namespace cli::terminal {

/// The number of columns `text` occupies, counting up to its first NUL.
/// Returns -1 when the text holds a control character (C0, DEL or C1), and
/// -1 as well when it is not valid multibyte text in the locale: a width
/// that cannot be trusted must not be used to pad a line.
int display_width(std::string_view text);

/// The columns of one code point: -1 for a control character, else 0, 1 or 2.
int code_point_width(char32_t c);

}  // namespace cli::terminal
