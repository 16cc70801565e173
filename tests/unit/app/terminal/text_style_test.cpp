/*
 * Checks that escape sequences are written only when the stream's own descriptor leads to a
 * terminal. One helper writes a fixed series to a given stream, and the tests vary the stream and
 * what lies behind descriptors 1 and 2.
 */
#include "app/terminal/text_style.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "support/terminal_capture.h"

namespace cli::terminal {
namespace {

using test_support::capture_stdout;
using test_support::output_device;

void write_every_sequence(std::ostream& out) {
  write_attribute(out, text_attribute::bold);
  write_attribute(out, text_attribute::crossed_out);
  write_colour(out, text_colour::red);
  write_colour(out, text_colour::white);
  // No colour adds no bytes even on a terminal, so the six calls give five sequences.
  write_colour(out, text_colour::none);
  write_reset(out);
}

TEST(text_style, writes_sequences_only_to_standard_output_on_a_terminal) {
  const std::string on_terminal =
      capture_stdout(output_device::terminal, [] { write_every_sequence(std::cout); });
  EXPECT_EQ(on_terminal, "\x1b[1m\x1b[9m\x1b[31m\x1b[37m\x1b[00m");

  const std::string redirected =
      capture_stdout(output_device::not_terminal, [] { write_every_sequence(std::cout); });
  EXPECT_EQ(redirected, "");
}

TEST(text_style, other_streams_never_get_sequences) {
  std::ostringstream other;
  // Standard output is a terminal here, so the string stream stays empty because of what it is and
  // not for want of a terminal.
  capture_stdout(output_device::terminal, [&] { write_every_sequence(other); });
  EXPECT_EQ(other.str(), "");
}

TEST(text_style, standard_error_and_log_follow_descriptor_2) {
  // Each flag starts as the opposite of what is expected below.
  bool out_enabled = true;
  bool err_enabled = false;
  bool log_enabled = false;
  {
    test_support::redirected_descriptor out(1, output_device::not_terminal);
    test_support::redirected_descriptor err(2, output_device::terminal);
    out_enabled = colour_enabled(std::cout);
    err_enabled = colour_enabled(std::cerr);
    log_enabled = colour_enabled(std::clog);
  }
  EXPECT_FALSE(out_enabled);
  EXPECT_TRUE(err_enabled);
  EXPECT_TRUE(log_enabled);
}

}  // namespace
}  // namespace cli::terminal
