// Keeps SIGPIPE blocked on the calling thread while it lives, so that a peer
// closing a connection cannot end the process; a SIGPIPE raised meanwhile is
// consumed before the previous signal mask returns. A SIGPIPE that was
// already pending before the guard is left pending. Consuming is not
// forgetting: a SIGPIPE that counts as an interruption (core/interrupt.h)
// is recorded, here or by interrupting_signal() while the guard is held.
//
// libcurl sends with MSG_NOSIGNAL, TLS included, so its socket writes
// raise no SIGPIPE at all; the guard stays for any other socket write.
//
// Construct it on the thread that performs the transfers. When the mask
// cannot be changed it prints why to standard output and stays inactive;
// neither construction nor destruction fails.
#pragma once

#include <memory>

namespace core {

class sigpipe_guard {
 public:
  /// Blocks SIGPIPE, remembering the previous mask.
  sigpipe_guard();
  /// Consumes a SIGPIPE raised while held and restores the previous mask.
  ~sigpipe_guard();
  sigpipe_guard(const sigpipe_guard&) = delete;
  sigpipe_guard& operator=(const sigpipe_guard&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace core
