/*
 * Connects core's signal record to exceptions: once recording has started, running code polls
 * throw_if_interrupted, and a recorded signal surfaces there as an ordinary throw.
 */
#include "app/interruption.h"

#include <fmt/core.h>

#include "core/interrupt.h"
#include "core/system_error.h"

namespace cli {

interrupted_error::interrupted_error(int signal_number)
    : std::runtime_error(fmt::format("interrupted by {}", core::signal_name(signal_number))),
      signal_number_(signal_number) {}

void watch_for_interruptions() {
  if (const std::error_code ec = core::record_interrupting_signals()) {
    core::throw_system_error(ec, "Failed to install the signal handlers");
  }
}

void throw_if_interrupted() {
  // Zero means that no signal has been recorded.
  if (const int signal_number = core::interrupting_signal(); signal_number != 0) {
    throw interrupted_error(signal_number);
  }
}

}  // namespace cli
