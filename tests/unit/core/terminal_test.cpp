/*
 * Checks terminal detection and width on a pseudo-terminal of known size and on descriptors that
 * are no terminal, where the width is 0.
 */
#include "core/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

TEST(terminal, answers_for_a_pseudo_terminal_and_for_other_descriptors) {
  // openpty applies this size to the new terminal, so the expected 132 columns do not depend on
  // where the test runs.
  struct winsize size {};
  size.ws_col = 132;
  size.ws_row = 40;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);

  const struct {
    const char* name;
    int fd;
    bool terminal;
    int columns;
  } cases[] = {
      {"pseudo-terminal", slave, true, 132},
      {"pipe", pipe_ends[1], false, 0},
      {"character device that is no terminal", null_fd, false, 0},
      {"closed descriptor", 1'000'000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::is_terminal(c.fd), c.terminal);
    EXPECT_EQ(core::terminal_columns(c.fd), c.columns);
  }
  // The overload for a stream accepts a null pointer and answers no.
  EXPECT_FALSE(core::is_terminal(static_cast<std::FILE*>(nullptr)));

  for (const int fd : {master, slave, pipe_ends[0], pipe_ends[1], null_fd}) ::close(fd);
}

}  // namespace
