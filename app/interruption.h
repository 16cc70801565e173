// Turns a recorded interrupting signal into the exception that ends the
// running command like any other failure (so that it rolls back).
#pragma once

#include <stdexcept>

namespace cli {

/// Thrown when SIGINT, SIGTERM, SIGHUP or SIGPIPE arrived; the text names the
/// signal.
class interrupted_error : public std::runtime_error {
 public:
  explicit interrupted_error(int signal_number);
  [[nodiscard]] int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

/// Throws interrupted_error when an interrupting signal has arrived.
void throw_if_interrupted();

/// Starts recording the interrupting signals (core/interrupt.h); throws
/// std::system_error when the handlers cannot be installed.
void watch_for_interruptions();

}  // namespace cli
