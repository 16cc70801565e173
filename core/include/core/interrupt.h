// Interruption by SIGINT, SIGTERM, SIGHUP or SIGPIPE, handled without
// threads: the signal handler only records the signal, and long-running
// loops (transfer callbacks, unpacking) poll interrupting_signal() and stop
// on their own.
//
// SIGPIPE counts because a reader of standard output that has gone (a pipe
// into `head`, a dead `tee`) would otherwise end the process between two
// steps and leave a half-made installation, and because another process
// may send it. What does not count is a SIGPIPE that a write of this
// process to a socket raised (a peer that closed the connection): a
// SIGPIPE raised by this process counts only when standard output has lost
// its reader.
//
// While a sigpipe_guard is held SIGPIPE stays blocked on the transferring
// thread; interrupting_signal() then also takes the SIGPIPEs held pending
// and records those that count, so that an interruption by SIGPIPE ends a
// transfer as promptly as the other signals do.
#pragma once

namespace core {

/// Installs the recording handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE.
void record_interrupting_signals();

/// The first interrupting signal received, or 0.
int interrupting_signal();

/// Takes the SIGPIPEs that a blocking mask holds pending for the calling
/// thread or the process, recording those that count as an interruption.
void take_held_sigpipes() noexcept;

/// Tells interrupting_signal() that SIGPIPE is held blocked (by a
/// sigpipe_guard) from now on, or no longer; calls nest.
void hold_sigpipe(bool held) noexcept;

/// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", or "signal N" for others.
const char* signal_name(int signal_number);

}  // namespace core
