#include "app/terminal/download_display.h"

#include <cstdio>

namespace cli::terminal {

namespace {

// Through stdio, and flushed at once: the codes must reach the terminal
// before the bar, which the stream writes, and after its last line.
void write_code(const char* code) {
  std::fputs(code, stdout);
  std::fflush(stdout);
}

}  // namespace

hidden_cursor::hidden_cursor(bool active) : active_(active) {
  if (active_) write_code("\x1b[?25l");
}

hidden_cursor::~hidden_cursor() {
  if (active_) write_code("\x1b[?25h");
}

download_progress::download_progress(std::uint64_t announced_size)
    : bar("Downloading ", 50, true, true, {text_attribute::bold}),
      update_size(announced_size),
      callback(bar, timer, completions, update_size) {}

void download_progress::complete(bool succeeded) {
  if (completions != 0) return;
  if (succeeded) {
    bar.set_value(100);
  } else {
    bar.finished = true;
  }
  bar.render();
}

}  // namespace cli::terminal
