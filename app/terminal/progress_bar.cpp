/*
 * Turns a transfer's byte counts into percentages and redraws one terminal line in place. The
 * callback decides whether a report is worth drawing, then stores the percentage and renders.
 * Rendering refreshes the elapsed time, measures the text around the cells and picks the full or
 * the narrow layout. Storing and rendering each take the same non-recursive mutex, so the helpers
 * called while rendering must not lock it again.
 */
#include "app/terminal/progress_bar.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include <fmt/core.h>

#include "app/terminal/display_width.h"
#include "core/terminal.h"

namespace cli::terminal {

namespace {

// `part` as a whole percentage of `whole` (> 0), truncated. Multiplying
// before dividing keeps exact percentages exact: 29/100*100 in floating
// point gives 28.999... and would show 28%.
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
  // Up to this bound, about 1.8e17, part * 100 cannot wrap; larger counts accept the rounding of
  // double.
  if (part <= std::numeric_limits<std::uint64_t>::max() / 100) return part * 100 / whole;
  return static_cast<std::uint64_t>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// A negative count cast directly would become a huge unsigned number, so it counts as 0.
std::uint64_t count_or_zero(std::int64_t count) {
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  constexpr std::int64_t second = 1'000'000'000;
  constexpr std::int64_t minute = 60 * second;
  constexpr std::int64_t hour = 60 * minute;
  constexpr std::int64_t day = 24 * hour;
  std::int64_t rest = std::max<std::int64_t>(duration.count(), 0);
  std::string text;
  if (rest >= day) {
    text += fmt::format("{:02}d:", rest / day);
    rest %= day;
  }
  if (rest >= hour) text += fmt::format("{:02}h:", rest / hour);
  // Hours are still in `rest`, so the modulo drops them: 3725 s gives 3725 % 3600 / 60 = 2 minutes
  // and 3725 % 60 = 5 seconds.
  text += fmt::format("{:02}m:{:02}s", rest % hour / minute, rest % minute / second);
  return text;
}

progress_bar::progress_bar(std::string label_text, std::uint64_t bar_width, bool with_elapsed,
                           bool with_percent, std::vector<text_attribute> text_styles)
    : out(std::cout),
      styles(std::move(text_styles)),
      show_elapsed(with_elapsed),
      show_percent(with_percent),
      label(std::move(label_text)),
      width(bar_width) {}

void progress_bar::set_value(std::uint64_t new_value) {
  std::lock_guard guard(lock);
  value = new_value;
  if (show_elapsed && !timing_started) {
    timing_started = true;
    started_at = wall_clock();
  }
}

void progress_bar::render() {
  std::lock_guard guard(lock);
  // Runs before bar_tail(), which prints `elapsed`; once the bar is finished the time stays
  // frozen.
  if (!finished && timing_started) {
    // The wall clock may be set back while the transfer runs.
    elapsed =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock() - started_at),
                 std::chrono::nanoseconds::zero());
  }
  for (const text_attribute style : styles) write_attribute(out, style);
  const int label_width = display_width(label);
  const std::string tail = bar_tail();
  const int tail_width = display_width(tail);
  const int columns = core::terminal_columns(1);
  const std::uint64_t cells = fitted_cells(columns, label_width, tail_width);
  // A bar of width 0 also has no cells; without a terminal it keeps the full layout, because
  // write_narrow() needs a positive column count.
  if (cells == 0 && columns > 0) {
    write_narrow(columns, label_width);
  } else {
    out << '\r' << label << open_mark;
    write_cells(cells);
    out << close_mark << tail;
    write_padding(columns, label_width, tail_width, cells);
  }
  out.flush();
  // Tested after drawing, so the call that shows the final value also ends its line.
  if (value >= upper) finished = true;
  if (finished) end_line();
}

std::uint64_t progress_bar::fitted_cells(int columns, int label_width, int tail_width) const {
  // Without a terminal, or with text of unknown width, nothing is fitted.
  if (columns <= 0 || label_width < 0 || tail_width < 0) return width;
  const auto fixed = static_cast<std::uint64_t>(label_width) + open_mark.size() +
                     close_mark.size() + static_cast<std::uint64_t>(tail_width);
  const auto available = static_cast<std::uint64_t>(columns);
  // Compared before subtracting, since the unsigned difference would wrap. With a label of 11
  // columns, two marks and a tail of 5, `fixed` is 18: 40 columns leave 22 cells even if `width`
  // is 50.
  return fixed >= available ? 0 : std::min(width, available - fixed);
}

void progress_bar::write_narrow(int columns, int label_width) {
  // A line wider than the terminal would wrap at every redraw: the label
  // and the percentage, or the percentage alone, or nothing.
  const std::string percent =
      fmt::format("{}%", std::min<std::uint64_t>(percent_of(value, upper), 100));
  const auto room = static_cast<std::size_t>(columns);
  std::string text;
  std::size_t text_width = 0;
  // The percentage is ASCII, so its size is its width. "Downloading" with "52%" needs 14 columns;
  // from 13 down to 3 the percentage stands alone, and below that the line is blank.
  if (static_cast<std::size_t>(label_width) + percent.size() <= room) {
    text = label + percent;
    text_width = static_cast<std::size_t>(label_width) + percent.size();
  } else if (percent.size() <= room) {
    text = percent;
    text_width = percent.size();
  }
  // The blanks erase what an earlier, longer drawing left behind.
  out << '\r' << text << std::string(room - text_width, ' ') << '\r';
}

std::string progress_bar::bar_tail() const {
  std::string tail;
  if (show_percent)
    tail += fmt::format(" {}%", std::min<std::uint64_t>(percent_of(value, upper), 100));
  if (show_elapsed) {
    tail += fmt::format(" [{}]", timing_started ? format_duration(elapsed) : "00:00s");
  }
  tail += ' ';
  tail += suffix;
  return tail;
}

void progress_bar::write_cells(std::uint64_t cells) {
  // Computed in the precisions the bar has always used, so cell counts stay
  // as they were drawn before.
  const double fraction = static_cast<double>(value) / static_cast<double>(upper) * 100.0;
  const float scaled = static_cast<float>(fraction) * static_cast<float>(cells);
  // Truncated: value 52 of 100 over 22 cells gives 1144 / 100 = 11, so cells 0 to 10 are done,
  // cell 11 is the head and the rest follow. At the full value the position equals `cells` and no
  // head is drawn.
  const auto position = static_cast<std::uint64_t>(static_cast<double>(scaled) / 100.0);
  const int done_width = display_width(done_mark);
  const int head_width = display_width(head_mark);
  const int rest_width = display_width(rest_mark);
  // `i` counts columns rather than marks, so a wide mark advances it by more than one.
  for (std::uint64_t i = 0; i < cells;) {
    const bool done = i < position;
    const bool head = i == position;
    const std::string& cell = done ? done_mark : head ? head_mark : rest_mark;
    const int cell_width = done ? done_width : head ? head_width : rest_width;
    // A mark without a usable width would never advance: fill with blanks.
    if (cell_width <= 0 || i + static_cast<std::uint64_t>(cell_width) > cells) {
      out << std::string(cells - i, ' ');
      break;
    }
    out << cell;
    i += static_cast<std::uint64_t>(cell_width);
  }
}

void progress_bar::write_padding(int columns, int label_width, int tail_width,
                                 std::uint64_t cells) {
  if (label_width == -1 || tail_width == -1) {
    out << '\r';
    return;
  }
  // 40 columns, a tail of 5, a label of 11, two marks and 10 cells leave 12 blanks. Without a
  // terminal width the result is not positive and nothing is written.
  const int padding = columns - tail_width - label_width - static_cast<int>(open_mark.size()) -
                      static_cast<int>(cells) - static_cast<int>(close_mark.size());
  if (padding > 0) out << std::string(static_cast<std::size_t>(padding), ' ') << '\r';
}

void progress_bar::end_line() {
  write_reset(out);
  out << '\n';
  out.flush();
}

transfer_progress::transfer_progress(progress_bar& bar, progress_timer_t& timer, int& completions,
                                     const std::uint64_t& update_size, steady_clock_t steady_clock)
    : bar_(bar),
      timer_(timer),
      completions_(completions),
      update_size_(update_size),
      steady_clock_(std::move(steady_clock)) {}

int transfer_progress::operator()(void* /*user_data*/, std::int64_t download_total,
                                  std::int64_t download_now, std::int64_t /*upload_total*/,
                                  std::int64_t /*upload_now*/) {
  const std::uint64_t received = count_or_zero(download_now);
  std::uint64_t total = count_or_zero(download_total);
  if (received == 0 && total == 0) return 0;
  if (total == 0) total = update_size_;
  if (total == 0 || received > total) return 0;
  // The count rises at each full report, drawn or not; from 2 on, neither this branch nor the one
  // below draws again.
  if (received == total) {
    if (++completions_ == 1) draw(received, total);
    return 0;
  }
  const bool due = steady_clock_() - timer_.last_render > timer_.refresh_interval;
  if (completions_ == 1 || (completions_ == 0 && due)) draw(received, total);
  return 0;
}

void transfer_progress::draw(std::uint64_t received, std::uint64_t total) {
  bar_.set_value(percent_of(received, total));
  bar_.render();
  // Read after rendering, so the time spent drawing does not count towards the next interval.
  timer_.last_render = steady_clock_();
}

}  // namespace cli::terminal
