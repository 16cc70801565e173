// Questions about the terminal behind a descriptor or a stdio stream.
//
// None of these fail: a descriptor that is closed, redirected to a file or a
// pipe, or whose size cannot be read simply answers "no terminal" or 0.
#pragma once

#include <cstdio>

namespace core {

/// Whether `fd` refers to a terminal (isatty).
bool is_terminal(int fd);

/// Whether the stdio stream exists and its descriptor refers to a terminal.
bool is_terminal(std::FILE* stream);

/// The column count of the terminal on `fd`, or 0 when it is not a terminal
/// or its size is unknown.
int terminal_columns(int fd);

}  // namespace core
