#include "app/interruption.h"

#include <fmt/core.h>

#include "core/interrupt.h"

namespace cli {

interrupted_error::interrupted_error(int signal_number)
    : std::runtime_error(fmt::format("interrupted by {}", core::signal_name(signal_number))),
      signal_number_(signal_number) {}

void throw_if_interrupted() {
  if (const int signal_number = core::interrupting_signal(); signal_number != 0) {
    throw interrupted_error(signal_number);
  }
}

}  // namespace cli
