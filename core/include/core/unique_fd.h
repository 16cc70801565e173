// The one owner of a file descriptor: move-only, closed when the owner goes
// or is given another descriptor. Closing is a plain close(2), the signal
// mask left alone: Linux releases the descriptor even when close fails or a
// signal interrupts it, and the worker threads, which close most files,
// block signals already. A descriptor is therefore never closed twice:
// closing it again could hit a descriptor that another open has reused
// meanwhile.
#pragma once

#include <system_error>

namespace core {

class unique_fd {
 public:
  unique_fd() = default;
  /// Takes ownership of `fd` (-1 for none).
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  // Nobody is left to report a failed close to; owners who care call
  // close() first.
  ~unique_fd() { (void)close(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  /// Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the current descriptor (its error dropped) and owns `fd`.
  void reset(int fd = -1) noexcept {
    // As in the destructor: reset() is for owners who do not care.
    (void)close();
    fd_ = fd;
  }
  /// Closes now; the error of close(2). The owner holds nothing afterwards,
  /// whatever the result.
  [[nodiscard]] std::error_code close() noexcept;

 private:
  int fd_ = -1;
};

/// A close-on-exec duplicate of `fd`; empty, with errno set, on failure.
[[nodiscard]] unique_fd duplicate_descriptor(int fd) noexcept;

/// Closes `fd` once, whatever close(2) reports: the close policy of
/// unique_fd, for a descriptor held as a plain int.
[[nodiscard]] std::error_code close_descriptor(int fd) noexcept;

}  // namespace core
