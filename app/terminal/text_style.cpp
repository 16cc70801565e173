/*
 * Writes SGR escape codes to a C++ stream after checking that the stdio stream behind it is a
 * terminal. The writers share that check and repeat it at each call.
 */
#include "app/terminal/text_style.h"

#include <cstdio>
#include <iostream>

#include "core/terminal.h"

namespace cli::terminal {

namespace {

// Matches by address, so another ostream gives null even if it shares std::cout's buffer.
std::FILE* stdio_stream_of(const std::ostream& out) {
  if (&out == &std::cout) return stdout;
  if (&out == &std::cerr || &out == &std::clog) return stderr;
  return nullptr;
}

void write_sgr(std::ostream& out, int parameter) {
  if (colour_enabled(out)) out << "\x1b[" << parameter << 'm';
}

}  // namespace

bool colour_enabled(const std::ostream& out) { return core::is_terminal(stdio_stream_of(out)); }

void write_attribute(std::ostream& out, text_attribute attribute) {
  write_sgr(out, static_cast<int>(attribute));
}

void write_colour(std::ostream& out, text_colour colour) {
  if (colour != text_colour::none) write_sgr(out, static_cast<int>(colour));
}

void write_reset(std::ostream& out) {
  if (colour_enabled(out)) out << reset_sequence;
}

}  // namespace cli::terminal
