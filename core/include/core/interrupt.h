// Interruption by SIGINT, SIGTERM, SIGHUP or SIGPIPE, handled without
// threads: the signal handler only records the signal, and long-running
// loops (transfer callbacks, unpacking) poll interrupting_signal() and stop
// on their own.
//
// SIGPIPE counts because a reader of standard output that has gone (a pipe
// into `head`, a dead `tee`) would otherwise end the process between two
// steps and leave a half-made installation. While a sigpipe_guard is held
// SIGPIPE stays blocked and is consumed by the guard, so a peer closing a
// connection never counts as an interruption.
#pragma once

namespace core {

/// Installs the recording handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE.
void record_interrupting_signals();

/// The first interrupting signal received, or 0.
int interrupting_signal();

/// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", or "signal N" for others.
const char* signal_name(int signal_number);

}  // namespace core
