// Test helper: runs code with a standard descriptor pointing at a pseudo-
// terminal of a chosen width (or at /dev/null) while std::cout writes into
// a string, so that terminal checks (isatty, TIOCGWINSZ) see the chosen
// device and the test still reads every byte written.
//
// Assert after the capture ends: gtest prints failures to standard output,
// which is redirected while the capture lives.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

enum class output_device { terminal, not_terminal };

/// Points descriptor `fd` at a new pseudo-terminal or /dev/null for its
/// lifetime, restoring the original descriptor afterwards.
class redirected_descriptor {
 public:
  redirected_descriptor(int fd, output_device device, unsigned short columns = 80) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    if (device == output_device::terminal) {
      struct winsize size {};
      size.ws_col = columns;
      size.ws_row = 24;
      if (::openpty(&master_, &replacement_, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty failed");
      }
    } else {
      replacement_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (saved_ < 0 || replacement_ < 0 || ::dup2(replacement_, fd_) < 0) {
      throw std::runtime_error("cannot redirect a standard descriptor");
    }
  }
  ~redirected_descriptor() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(replacement_);
    if (master_ >= 0) ::close(master_);
  }
  redirected_descriptor(const redirected_descriptor&) = delete;
  redirected_descriptor& operator=(const redirected_descriptor&) = delete;

 private:
  int fd_;
  int saved_ = -1;
  int replacement_ = -1;
  int master_ = -1;
};

/// Redirects descriptor 1 as redirected_descriptor does and std::cout into
/// a string, which text() returns at any time.
class captured_stdout {
 public:
  explicit captured_stdout(output_device device, unsigned short columns = 80)
      : descriptor_(1, device, columns), previous_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~captured_stdout() { std::cout.rdbuf(previous_); }
  captured_stdout(const captured_stdout&) = delete;
  captured_stdout& operator=(const captured_stdout&) = delete;

  std::string text() const { return sink_.str(); }

 private:
  redirected_descriptor descriptor_;
  std::ostringstream sink_;
  std::streambuf* previous_;
};

/// Runs `body` inside a captured_stdout and returns what std::cout received.
template <class Body>
std::string capture_stdout(output_device device, Body&& body) {
  captured_stdout capture(device);
  body();
  return capture.text();
}

}  // namespace test_support
