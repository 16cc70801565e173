// Terminal text attributes and foreground colours (ECMA-48 SGR sequences).
//
// A sequence is written only to a stream that reaches a terminal: standard
// output (stdout) or standard error and the log stream (stderr) whose
// descriptor is a terminal. Any other stream, and redirected output, gets
// nothing, so files and pipes never hold escape codes. Nothing here throws
// beyond what the stream itself does.
#pragma once

#include <ostream>

namespace cli::terminal {

/// SGR text attributes; the value is the SGR parameter.
enum class text_attribute {
  bold = 1,
  faint = 2,
  italic = 3,
  underline = 4,
  blink = 5,
  reverse = 7,
  conceal = 8,
  crossed_out = 9,
};

/// Foreground colours; the value is the SGR parameter, `none` writes nothing.
enum class text_colour {
  none = 0,
  black = 30,
  red = 31,
  green = 32,
  yellow = 33,
  blue = 34,
  magenta = 35,
  cyan = 36,
  white = 37,
};

/// The sequence that restores the default attributes and colour.
inline constexpr const char reset_sequence[] = "\x1b[00m";

/// Whether escape codes may be written to `out`: it is std::cout, std::cerr
/// or std::clog and the matching stdio stream is a terminal.
bool colour_enabled(const std::ostream& out);

/// Writes the attribute's sequence when colour_enabled(out).
void write_attribute(std::ostream& out, text_attribute attribute);

/// Writes the colour's sequence when colour_enabled(out); `none` never writes.
void write_colour(std::ostream& out, text_colour colour);

/// Writes reset_sequence when colour_enabled(out).
void write_reset(std::ostream& out);

}  // namespace cli::terminal
