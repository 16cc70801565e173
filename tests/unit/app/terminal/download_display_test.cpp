/*
 * Captures standard output to check the exact bytes the download display writes: the cursor
 * sequences of a scope guard and the progress line. The completions counter ties the transfer
 * callback to complete(), which draws a final line only if none was drawn.
 */
#include "app/terminal/download_display.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using cli::terminal::download_progress;
using cli::terminal::hidden_cursor;

constexpr const char* hide = "\x1b[?25l";
constexpr const char* show = "\x1b[?25h";

TEST(hidden_cursor, shows_the_cursor_again_on_every_way_out_and_only_when_active) {
  testing::internal::CaptureStdout();
  { const hidden_cursor cursor(true); }
  try {
    const hidden_cursor cursor(true);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {}
  { const hidden_cursor cursor(false); }
  // Two active guards give two pairs, the second during unwinding; the inactive one adds nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(hide) + show + hide + show);
}

// Standard output is no terminal here: no styles, no padding.
TEST(download_progress, completes_the_line_unless_the_transfer_drew_its_completion) {
  // With an announced size of 0 no share can be computed, so the outcome decides: 100% or 0%. The
  // bar is 50 columns wide either way, as the arrow head takes one.
  const struct {
    const char* name;
    bool succeeded;
    int completions;
    std::string drawn;
  } cases[] = {
      {"succeeded", true, 0, "\rDownloading [" + std::string(50, '=') + "] 100% [00m:00s] \n"},
      {"failed", false, 0, "\rDownloading [>" + std::string(49, ' ') + "] 0% [00:00s] \n"},
      {"completion drawn", true, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_progress progress(0);
    progress.completions = c.completions;
    testing::internal::CaptureStdout();
    progress.complete(c.succeeded);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.drawn);
  }
}

TEST(download_progress, a_transfer_without_a_total_is_measured_by_the_announced_size) {
  download_progress progress(2048);
  testing::internal::CaptureStdout();
  // The transfer reports a total of 0, so 2048 received bytes are measured against the announced
  // 2048.
  EXPECT_EQ(progress.callback(nullptr, 0, 2048, 0, 0), 0);
  const std::string drawn = testing::internal::GetCapturedStdout();
  EXPECT_EQ(drawn, "\rDownloading [" + std::string(50, '=') + "] 100% [00m:00s] \n");
  EXPECT_EQ(progress.completions, 1);
}

}  // namespace
