// What a download shows on standard output while it runs: the cursor
// hidden for as long as the bar is drawn, and the bar "Downloading " (50
// cells, elapsed time and percentage, bold) with the state its transfer
// callback keeps. Neither throws beyond what the streams do.
#pragma once

#include <cstdint>

#include "app/terminal/progress_bar.h"

namespace cli::terminal {

/// Hides the terminal cursor ("\e[?25l") while the bar is drawn and shows
/// it again ("\e[?25h") on every way out; does nothing when not `active`.
class hidden_cursor {
 public:
  explicit hidden_cursor(bool active);
  ~hidden_cursor();
  hidden_cursor(const hidden_cursor&) = delete;
  hidden_cursor& operator=(const hidden_cursor&) = delete;

 private:
  bool active_;
};

/// The download's bar and the state of its transfer callback; the timing
/// starts when it is made. `announced_size` is the release's announced size,
/// the total when the transfer reports none.
struct download_progress {
  explicit download_progress(std::uint64_t announced_size);
  download_progress(const download_progress&) = delete;
  download_progress& operator=(const download_progress&) = delete;

  /// Draws the final state (100 % when `succeeded`, else the bar marked
  /// finished) unless the transfer's completion was drawn.
  void complete(bool succeeded);

  progress_bar bar;
  progress_timer_t timer;
  int completions = 0;
  std::uint64_t update_size;
  transfer_progress callback;
};

}  // namespace cli::terminal
