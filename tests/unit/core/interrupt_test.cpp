#include "core/interrupt.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "core/sigpipe_guard.h"

namespace {

enum class origin { socket_write, output_write, other_process };

/// In a child process: standard output on a pipe (whose reader is gone
/// when `output_lost`), SIGPIPE raised as `from` says, with or without a
/// guard; exits with what interrupting_signal() then reports.
[[noreturn]] void sigpipe_case(origin from, bool output_lost, bool guarded) {
  core::record_interrupting_signals();
  int output[2];
  if (::pipe(output) != 0 || ::dup2(output[1], STDOUT_FILENO) < 0) std::_Exit(100);
  ::close(output[1]);
  if (output_lost) ::close(output[0]);
  std::optional<core::sigpipe_guard> guard;
  if (guarded) guard.emplace();
  switch (from) {
    case origin::socket_write: {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::_Exit(101);
      ::close(pair[1]);
      // As a library that does not ask for MSG_NOSIGNAL would.
      (void)!::send(pair[0], "x", 1, 0);
      break;
    }
    case origin::output_write: (void)!::write(STDOUT_FILENO, "x", 1); break;
    case origin::other_process: {
      const pid_t child = ::fork();
      if (child == 0) {
        ::kill(::getppid(), SIGPIPE);
        std::_Exit(0);
      }
      ::waitpid(child, nullptr, 0);
      break;
    }
  }
  // Seen while the guard still holds SIGPIPE: a transfer stops at once.
  const int seen = core::interrupting_signal();
  guard.reset();
  if (core::interrupting_signal() != seen) std::_Exit(102);
  std::_Exit(seen);
}

TEST(interrupt, sigpipe_counts_unless_a_socket_write_raised_it) {
  const struct {
    const char* name;
    origin from;
    bool output_lost;
    int recorded;
  } cases[] = {
      {"socket write", origin::socket_write, false, 0},
      {"write to a standard output without reader", origin::output_write, true, SIGPIPE},
      {"another process", origin::other_process, false, SIGPIPE},
  };
  for (const auto& c : cases) {
    for (const bool guarded : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(guarded ? "guarded" : "not guarded");
      EXPECT_EXIT(sigpipe_case(c.from, c.output_lost, guarded),
                  ::testing::ExitedWithCode(c.recorded), "");
    }
  }
}

}  // namespace
