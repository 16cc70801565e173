// The error rule of the base library, for every header in core/include/core.
//
// - An operation that can fail for a reason outside the program (the file
//   system, the system, a peer) returns a [[nodiscard]] std::error_code: the
//   errno value in std::generic_category(), success being the default code
//   (0, system category); an operation that also yields a value returns
//   result<T>, the value or such a code. An out-parameter holds a value
//   only when the call succeeded. Compare codes with std::errc conditions.
//   The HTTP session's transport failures are the one other category:
//   http_error codes (core/http_error.h), in the response it returns.
// - A system call that a signal interrupts (EINTR) is repeated, through
//   retry_after_signal() only.
// - Nothing in core throws, apart from std::bad_alloc, small_vector's
//   growth errors, what a caller's own callback throws (passed on), and the
//   exceptions that their callers handle: the file devices' open
//   (std::system_error in the system category, the path as message), the
//   INFO reader's info_parser_error and std::system_error, restriction's
//   "bad offset", the cipher's set-up cipher_error, the Ed25519 functions'
//   std::runtime_error for an OpenSSL set-up failure, and the help
//   formatter's program_options error. A cipher that writes past its output
//   ends the program (std::terminate); sigpipe_guard prints why it could not
//   block SIGPIPE and carries on.
// - Options are enum class values (combined with | where they are flags),
//   never a bare bool, except where an interface that callers use takes one.
//
// Layers above core turn a code into an exception with a text of their own
// (core/system_error.h), once, where the meaning is known.
#pragma once

#include <cerrno>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

/// `error` (an errno value) as an error code of the generic category.
[[nodiscard]] inline std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}

/// The current errno as an error code of the generic category.
[[nodiscard]] std::error_code last_errno_code();

/// Calls `function(arguments...)` until it does not fail with EINTR; it
/// fails when it returns `failure` (-1 for most system calls) and sets
/// errno. Returns the last result, errno left as the call set it.
template <class Failure, class Function, class... Arguments>
[[nodiscard]] auto retry_after_signal(const Failure& failure, const Function& function,
                                      const Arguments&... arguments)
    -> decltype(function(arguments...)) {
  for (;;) {
    errno = 0;
    auto result = function(arguments...);
    if (!(result == failure && errno == EINTR)) return result;
  }
}

/// A value, or the error that prevented it.
template <class T>
class [[nodiscard]] result {
 public:
  // Implicit, so that a function returns either as it is.
  result(T value) : state_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
  result(std::error_code error) : state_(std::in_place_index<1>, error) {}  // NOLINT

  /// Whether it holds the value.
  explicit operator bool() const { return state_.index() == 0; }
  /// The error; success when it holds the value.
  [[nodiscard]] std::error_code error() const {
    return state_.index() == 1 ? std::get<1>(state_) : std::error_code();
  }
  /// The value; only when it holds one.
  [[nodiscard]] T& value() { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, std::error_code> state_;
};

/// Flag operators for an enum class whose values are bits.
template <class Flags>
requires std::is_enum_v<Flags>
[[nodiscard]] constexpr Flags combine(Flags a, Flags b) {
  using bits = std::underlying_type_t<Flags>;
  return static_cast<Flags>(static_cast<bits>(a) | static_cast<bits>(b));
}

/// Whether `flags` holds every bit of `flag`.
template <class Flags>
requires std::is_enum_v<Flags>
[[nodiscard]] constexpr bool has(Flags flags, Flags flag) {
  using bits = std::underlying_type_t<Flags>;
  return (static_cast<bits>(flags) & static_cast<bits>(flag)) == static_cast<bits>(flag);
}

}  // namespace core
