/*
 * Checks the exact bytes a progress bar writes and the moments at which the transfer callback lets
 * it write. Both time sources are variables that the tests move: a wall clock gives the elapsed
 * time shown, a steady clock decides when the next drawing is due. Standard output is captured
 * either as a terminal of known width, where attributes, padding and fitting apply, or as
 * something else, where the bar is written plainly at full size.
 */
#include "app/terminal/progress_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/terminal_capture.h"

namespace cli::terminal {
namespace {

using namespace std::chrono_literals;
using test_support::capture_stdout;
using test_support::output_device;

const std::chrono::system_clock::time_point wall_start{std::chrono::hours(24 * 365 * 50)};

// The download's bar, reading a wall clock that the test moves.
struct download_bar {
  std::chrono::system_clock::time_point wall_now = wall_start;
  progress_bar bar{"Downloading ", 50, true, true, {text_attribute::bold}};

  download_bar() {
    // The lambda holds the address of this object, so a download_bar has to stay where it was
    // built; a copy would go on reading the wall_now of the original.
    bar.wall_clock = [this] { return wall_now; };
  }
};

// The 50 cells of a full-size bar: cells(26, true) is 26 "=", one ">" and 23 blanks. A complete
// bar has to pass false, because 50 marks and a head would make the unsigned blank count wrap
// around.
std::string cells(std::size_t done, bool head) {
  return std::string(done, '=') + (head ? ">" : "") + std::string(50 - done - (head ? 1 : 0), ' ');
}

const std::string bold = "\x1b[1m";
const std::string reset = "\x1b[00m";

struct render_case {
  const char* name;
  std::optional<std::uint64_t> value;  // none: no value was ever stored
  std::chrono::nanoseconds elapsed;
  bool finished;
  std::string plain;     // standard output is not a terminal
  std::string terminal;  // a terminal of 80 columns
};

// The number of filled cells is rounded down while the percentage stays exact: 53 percent of 50
// cells is 26.5 and draws 26, 59 percent draws 29. A value of 250 is shown as 100 percent and ends
// the line like any complete bar.
TEST(progress_bar, renders_each_state_byte_for_byte) {
  const std::string line_52 = "\rDownloading [" + cells(26, true) + "] 52% [00m:12s] ";
  const std::string line_100 = "\rDownloading [" + cells(50, false) + "] 100% [01h:02m:05s] ";
  const std::string failed = "\rDownloading [" + cells(0, true) + "] 0% [00:00s] ";
  const std::string first = "\rDownloading [" + cells(0, true) + "] 0% [00m:00s] ";
  const render_case cases[] = {
      // 12+1+50+1 columns of bar and a 15-column tail leave one blank of 80.
      {"52 percent after 12 s", 52, 12s, false, line_52, bold + line_52 + " \r"},
      // A 20-column tail leaves 46 cells of 80: the line fills the terminal
      // exactly (no padding, no closing "\r") and never wraps.
      {"complete", 100, 3725s, false, line_100 + "\n",
       bold + "\rDownloading [" + std::string(46, '=') + "] 100% [01h:02m:05s] " + reset + "\n"},
      {"failed before any value", std::nullopt, 0s, true, failed + "\n",
       bold + failed + "   \r" + reset + "\n"},
      {"first value starts the timing", 0, 0s, false, first, bold + first + "  \r"},
      // Whole percentages must not lose a point to rounding.
      {"53 percent", 53, 1s, false, "\rDownloading [" + cells(26, true) + "] 53% [00m:01s] ",
       bold + "\rDownloading [" + cells(26, true) + "] 53% [00m:01s] " + " \r"},
      {"59 percent", 59, 1s, false, "\rDownloading [" + cells(29, true) + "] 59% [00m:01s] ",
       bold + "\rDownloading [" + cells(29, true) + "] 59% [00m:01s] " + " \r"},
      {"past the upper bound", 250, 1s, false,
       "\rDownloading [" + cells(50, false) + "] 100% [00m:01s] \n",
       bold + "\rDownloading [" + cells(50, false) + "] 100% [00m:01s] " + reset + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto device : {output_device::not_terminal, output_device::terminal}) {
      // Built anew for each device, so that the timing and finished state left by one rendering
      // cannot reach the next.
      download_bar fixture;
      // The value has to be stored before the clock moves, because the first value starts the
      // timing; in the other order the elapsed time would show as zero.
      if (c.value) fixture.bar.set_value(*c.value);
      fixture.wall_now +=
          std::chrono::duration_cast<std::chrono::system_clock::duration>(c.elapsed);
      fixture.bar.finished = c.finished;
      const std::string drawn = capture_stdout(device, [&] { fixture.bar.render(); });
      EXPECT_EQ(drawn, device == output_device::terminal ? c.terminal : c.plain);
    }
  }
}

TEST(progress_bar, finished_bar_keeps_its_time_and_ends_every_redraw) {
  download_bar fixture;
  fixture.bar.set_value(100);
  fixture.wall_now += 5s;
  const std::string drawn = capture_stdout(output_device::not_terminal, [&] {
    fixture.bar.render();
    // The bar was already drawn as complete, so its time is frozen: the added hour must not show,
    // and both lines read 00m:05s.
    fixture.wall_now += 1h;
    fixture.bar.render();
  });
  const std::string line = "\rDownloading [" + cells(50, false) + "] 100% [00m:05s] \n";
  EXPECT_EQ(drawn, line + line);
}

TEST(progress_bar, wall_clock_set_back_shows_zero) {
  download_bar fixture;
  fixture.bar.set_value(10);
  // The elapsed time is now minus one hour, which is shown as zero and not as a negative time.
  fixture.wall_now -= 1h;
  const std::string drawn =
      capture_stdout(output_device::not_terminal, [&] { fixture.bar.render(); });
  EXPECT_EQ(drawn, "\rDownloading [" + cells(5, true) + "] 10% [00m:00s] ");
}

// The tab gives the label a width of -1, so the columns in use are unknown and no blanks can be
// counted up to the right edge. The bar keeps its 50 cells and the closing "\r" is still written.
TEST(progress_bar, unmeasurable_label_gets_no_padding) {
  progress_bar bar("Down\tload ", 50, false, true, {});
  const std::string drawn = capture_stdout(output_device::terminal, [&] { bar.render(); });
  EXPECT_EQ(drawn, "\rDown\tload [" + cells(0, true) + "] 0% \r");
}

// Five cells hold two of the two-column marks, which takes 4 columns, and the fifth stays blank; a
// third mark would stretch the bar to 6.
TEST(progress_bar, marks_wider_than_the_remaining_cells_leave_blanks) {
  progress_bar bar("", 5, false, false, {});
  bar.done_mark = "\xe4\xb8\xad";  // a two-column ideograph
  bar.set_value(100);
  // The mark is measured in the environment's locale; without UTF-8 its three bytes would have no
  // usable width.
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string drawn = capture_stdout(output_device::not_terminal, [&] { bar.render(); });
  unsetenv("LC_ALL");
  EXPECT_EQ(drawn, "\r[\xe4\xb8\xad\xe4\xb8\xad ] \n");
}

// As columns run out, the line gives up its parts in order: the cells shrink to one, then bar and
// time go, then the label, and last the percentage. The label takes 12 columns and "52%" takes 3,
// so 15 columns still hold both, while 14 hold the percentage and 11 blanks.
TEST(progress_bar, is_fitted_to_a_narrow_terminal_and_never_wraps) {
  const std::string tail = "] 52% [00m:12s] ";  // with the close mark: 16 columns
  const struct {
    unsigned short columns;
    std::string expected;  // after the bold code
  } cases[] = {
      // 12 + 1 + 50 + 16 = 79: the whole bar and one blank.
      {80, "\rDownloading [" + cells(26, true) + tail + " \r"},
      // 79 columns: the whole bar exactly, no padding.
      {79, "\rDownloading [" + cells(26, true) + tail},
      // 40 columns leave 11 cells: 52 % of them is 5.
      {40, "\rDownloading [=====>     " + tail},
      // 30 columns leave one cell.
      {30, "\rDownloading [" + std::string(">") + tail},
      // 29 and fewer: no bar at all.
      {29, "\rDownloading 52%" + std::string(14, ' ') + "\r"},
      {20, "\rDownloading 52%" + std::string(5, ' ') + "\r"},
      {15, "\rDownloading 52%\r"},
      {14, "\r52%" + std::string(11, ' ') + "\r"},
      {3, "\r52%\r"},
      {2, "\r  \r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    download_bar fixture;
    fixture.bar.set_value(52);
    fixture.wall_now += 12s;
    std::string drawn;
    {
      // The capture has a block of its own, so that a failed comparison is reported after it has
      // ended and not into the captured text.
      test_support::captured_stdout capture(output_device::terminal, c.columns);
      fixture.bar.render();
      drawn = capture.text();
    }
    EXPECT_EQ(drawn, bold + c.expected);
  }
}

// The hours are left out when they are zero, even after days: 24h + 5s gives 01d:00m:05s, but 25
// hours give 01d:01h:00m:00s. Fractions of a second are dropped, two digits are a minimum and no
// limit (100d), and a negative duration counts as zero.
TEST(format_duration, writes_days_hours_minutes_seconds) {
  const struct {
    std::chrono::nanoseconds duration;
    const char* expected;
  } cases[] = {
      {0s, "00m:00s"},
      {999ms, "00m:00s"},
      {12s, "00m:12s"},
      {59min + 59s, "59m:59s"},
      {60min, "01h:00m:00s"},
      {3725s, "01h:02m:05s"},
      {23h + 59min + 59s, "23h:59m:59s"},
      {24h + 5s, "01d:00m:05s"},
      {24h + 1h, "01d:01h:00m:00s"},
      {24h * 100 + 10min, "100d:10m:00s"},
      {-5s, "00m:00s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_duration(c.duration), c.expected);
  }
}

// The transfer callback with both clocks under the test's control.
class transfer_progress_test : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point steady_now{std::chrono::hours(1)};
  download_bar fixture;
  // Starts from steady_now, which therefore has to be declared earlier; the first drawing falls
  // due more than 500 ms after that moment.
  progress_timer_t timer{steady_now, 500ms};
  int completions = 0;
  std::uint64_t update_size = 0;
  // Tests change update_size and read completions after this is built, so the callback works on
  // the members themselves. They must stay declared above it to be initialised first.
  transfer_progress callback{fixture.bar, timer, completions, update_size,
                             [this] { return steady_now; }};

  /// Calls the callback inside a capture; returns whether it drew.
  bool drew(test_support::captured_stdout& capture, std::int64_t total, std::int64_t now) {
    // Growth of the captured text tells whether the call drew, so one capture can serve a whole
    // series of calls.
    const auto before = capture.text().size();
    EXPECT_EQ(callback(nullptr, total, now, 0, 0), 0);
    return capture.text().size() != before;
  }
};

TEST_F(transfer_progress_test, draws_once_more_than_the_interval_has_passed) {
  std::vector<int> drawn_at;
  std::string text;
  {
    test_support::captured_stdout capture(output_device::not_terminal);
    // At 500 ms the interval is reached but not exceeded, so the first drawing comes at 600.
    // Counting starts again there: 1100 is exactly 500 ms later and still too early, 1200 draws.
    // The count ends at 60 of 100, so no completion is recorded.
    for (int tick = 1; tick <= 12; ++tick) {
      steady_now += 100ms;
      if (drew(capture, 100, tick * 5)) drawn_at.push_back(tick * 100);
    }
    text = capture.text();
  }
  EXPECT_EQ(drawn_at, (std::vector<int>{600, 1200}));
  EXPECT_EQ(text, "\rDownloading [" + cells(15, true) + "] 30% [00m:00s] " + "\rDownloading [" +
                      cells(30, true) + "] 60% [00m:00s] ");
  EXPECT_EQ(completions, 0);
}

TEST_F(transfer_progress_test, without_length_uses_update_size_and_draws_completion_once) {
  update_size = 1000;
  steady_now += 1s;
  std::vector<bool> results;
  std::string text;
  {
    test_support::captured_stdout capture(output_device::not_terminal);
    // This call must leave the drawing due, since the next one draws without the clock having
    // moved.
    results.push_back(drew(capture, 0, 0));     // nothing known yet
    results.push_back(drew(capture, 0, 250));   // due: 25 %
    results.push_back(drew(capture, 0, 1000));  // complete, not due: at once
    results.push_back(drew(capture, 0, 1000));  // second completion
    // Even with the interval over, a further completion is counted but not drawn, which gives
    // three completions and one full bar.
    steady_now += 1s;
    results.push_back(drew(capture, 0, 1000));
    text = capture.text();
  }
  EXPECT_EQ(results, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(text, "\rDownloading [" + cells(12, true) + "] 25% [00m:00s] " + "\rDownloading [" +
                      cells(50, false) + "] 100% [00m:00s] \n");
  EXPECT_EQ(completions, 3);
}

// The steady clock stands still, so no drawing here is due by time. The first completion draws,
// and after it 150 of 200 draws as well; the second completion ends this, and neither it nor the
// later 250 of 300 draws.
TEST_F(transfer_progress_test, after_one_completion_differing_counts_draw_at_once) {
  std::vector<bool> results;
  {
    test_support::captured_stdout capture(output_device::not_terminal);
    results.push_back(drew(capture, 100, 100));
    results.push_back(drew(capture, 200, 150));
    results.push_back(drew(capture, 200, 200));
    results.push_back(drew(capture, 300, 250));
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
}

TEST_F(transfer_progress_test, draws_nothing_without_a_usable_total) {
  // The interval is long over, so only the unusable total can keep the callback from drawing.
  // Receiving 150 of an announced 100 is not capped to 100 percent and is no completion either.
  steady_now += 1h;
  const struct {
    const char* name;
    std::uint64_t update_size;
    std::int64_t total;
    std::int64_t now;
  } cases[] = {
      {"no length and no announced size", 0, 0, 500},
      {"more received than announced", 100, 0, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_size = c.update_size;
    bool result = true;
    {
      test_support::captured_stdout capture(output_device::not_terminal);
      result = drew(capture, c.total, c.now);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(completions, 0);
  }
}

}  // namespace
}  // namespace cli::terminal
