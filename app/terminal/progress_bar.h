// The one-line download progress bar and the transfer callback that feeds it.
//
// progress_bar draws "\r", the label, "[", `width` cells, "]" and a tail
// (" 52% [00m:12s] ") on standard output, pads the line to the terminal
// width and ends it with a line feed once the value reaches `upper` or the
// bar is marked finished. On a terminal narrower than that line the bar
// gives up cells so that the line never wraps; where not even one cell
// fits, the label and the percentage ("Downloading 52%"), the percentage
// alone, or nothing is drawn. Escape codes (the styles, the reset before the
// line feed) and the padding appear only when standard output is a terminal.
//
// transfer_progress is the HTTP session's progress callback: it turns byte
// counts into percentages and redraws at most once per refresh interval,
// except at completion. Neither throws beyond what the stream does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/terminal/text_style.h"

namespace cli::terminal {

/// Reads the wall clock; the bar's elapsed time is measured with it.
using wall_clock_t = std::function<std::chrono::system_clock::time_point()>;
/// Reads the steady clock; the refresh interval is measured with it.
using steady_clock_t = std::function<std::chrono::steady_clock::time_point()>;

/// The elapsed-time text: "{dd}d:" when at least a day, "{hh}h:" when the
/// rest is at least an hour, then "{mm}m:{ss}s", every number at least two
/// digits ("00m:12s", "01h:02m:05s", "01d:00m:05s"). Negative counts as 0.
std::string format_duration(std::chrono::nanoseconds duration);

/// A progress bar on standard output. Fields are public: the download marks
/// a failed transfer by setting `finished`, and tests replace `wall_clock`.
class progress_bar {
 public:
  /// A bar from 0 to `upper` 100 with one-column marks "=", ">", " ".
  progress_bar(std::string label_text, std::uint64_t bar_width, bool with_elapsed,
               bool with_percent, std::vector<text_attribute> text_styles);

  /// Stores `new_value`; the first value stored starts the elapsed time
  /// when it is shown.
  void set_value(std::uint64_t new_value);

  /// Draws the line; ends it with a line feed when `value` reached `upper`
  /// (which marks the bar finished) or the bar was already finished.
  void render();

  /// The text after the close mark: " {percent}%", " [{elapsed}]" (or
  /// " [00:00s]" before timing starts), then " " and `suffix`. The caller
  /// holds `lock`.
  [[nodiscard]] std::string bar_tail() const;

  std::uint64_t value = 0;
  std::ostream& out;
  std::uint64_t upper = 100;
  std::vector<text_attribute> styles;
  bool timing_started = false;
  bool show_elapsed;
  bool show_percent;
  bool finished = false;
  std::string rest_mark = " ";
  std::string head_mark = ">";
  std::string done_mark = "=";
  std::string close_mark = "]";
  std::string open_mark = "[";
  std::string suffix;
  std::string label;
  std::uint64_t width;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::system_clock::time_point started_at{};
  std::mutex lock;
  wall_clock_t wall_clock = &std::chrono::system_clock::now;

 private:
  /// The cells that fit a terminal of `columns` beside the label and the
  /// tail: at most `width`, 0 when not even one fits; `width` without a
  /// terminal.
  [[nodiscard]] std::uint64_t fitted_cells(int columns, int label_width, int tail_width) const;
  void write_cells(std::uint64_t cells);
  void write_narrow(int columns, int label_width);
  void write_padding(int columns, int label_width, int tail_width, std::uint64_t cells);
  void end_line();
};

/// When the transfer callback last drew, and how often it may draw.
struct progress_timer_t {
  std::chrono::steady_clock::time_point last_render = std::chrono::steady_clock::now();
  std::chrono::milliseconds refresh_interval{500};
};

/// The session's progress callback. It refers to, and never owns, the bar,
/// the timer, the count of completions seen and the release's announced
/// size (the total when the transfer reports none); all must outlive it.
///
/// Rules, for a download total T and a received count N:
/// - N = T = 0 draws nothing; T = 0 takes the announced size instead.
/// - No usable total (still 0), or N beyond the total (an announced size
///   that was wrong), draws nothing: a percentage would be meaningless, and
///   the download draws the final line itself.
/// - The first N = T draws at once; later ones draw nothing.
/// - Otherwise it draws at once after exactly one completion, and before
///   any only when more than `refresh_interval` passed since `last_render`.
class transfer_progress {
 public:
  transfer_progress(progress_bar& bar, progress_timer_t& timer, int& completions,
                    const std::uint64_t& update_size,
                    steady_clock_t steady_clock = &std::chrono::steady_clock::now);

  /// Returns 0 (go on) in every case; the pointer and upload counts are unused.
  int operator()(void* user_data, std::int64_t download_total, std::int64_t download_now,
                 std::int64_t upload_total, std::int64_t upload_now);

 private:
  void draw(std::uint64_t received, std::uint64_t total);

  progress_bar& bar_;
  progress_timer_t& timer_;
  int& completions_;
  const std::uint64_t& update_size_;
  steady_clock_t steady_clock_;
};

}  // namespace cli::terminal
