// Interruption by SIGINT, SIGTERM or SIGHUP, handled without threads: the
// signal handler only records the signal, and long-running loops (transfer
// callbacks, unpacking) poll interrupting_signal() and stop on their own.
#pragma once

namespace core {

/// Installs the recording handlers for SIGINT, SIGTERM and SIGHUP.
void record_interrupting_signals();

/// The first interrupting signal received, or 0.
int interrupting_signal();

/// "SIGINT", "SIGTERM", "SIGHUP", or "signal N" for others.
const char* signal_name(int signal_number);

}  // namespace core
