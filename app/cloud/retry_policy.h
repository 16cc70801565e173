// Trying a failed request again: which failures may pass on their own, how
// long the run waits before the next attempt, and the loop that runs the
// attempts of one request within the run's time limit.
//
// Tried again, as `curl --retry` does and nothing more: a connection that
// failed (refused, unresolved, timed out, closed without an answer, cut
// mid-body), the low-speed give-up, and the statuses 408, 429, 500, 502,
// 503 and 504, of the service or of a proxy's tunnel. Never: any other
// status, TLS failures, a digest mismatch, a failed write, an oversized
// body, an interruption; these, and every failure that is not a
// transfer_error, leave the loop at once.
//
// A request that goes on from where it was cut (the download) counts
// progress, not only attempts: a retry that kept at least least_progress
// more bytes, or the rest of the whole, does not use up one of the
// retries, and the waits start again from the first. A failed first
// attempt that moved forward still needs a retry of its own, and without
// retries nothing is tried again.
//
// The wait before retry k (from 1, or from the last attempt that moved
// forward) is 2^(k-1) s, stretched by up to half of it at random so that
// many hosts do not come back together, and at most 60 s; an answer's
// Retry-After (seconds or an HTTP date) replaces it, also at most 60 s.
// Each retry is announced on standard error, on a line of its own, with
// where the request resumes when it kept bytes; an interrupting signal
// ends a wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/cloud/service_connection.h"

namespace cli::cloud {

/// The longest wait before a retry, whatever the service asks for.
inline constexpr std::chrono::seconds longest_retry_wait{60};

/// Whether `failure` may pass when the request is made again.
bool is_transient(const transfer_error& failure);

/// The wait a Retry-After value asks for, at most longest_retry_wait: a
/// number of seconds, or an HTTP date taken against `now` (a date past is
/// no wait); none when `value` is neither.
std::optional<std::chrono::milliseconds> requested_wait(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

/// The wait before retry `retry` (from 1) without a Retry-After: from
/// 2^(retry-1) s to 1.5 times that as `jitter` goes from 0 to 1, at most
/// longest_retry_wait.
std::chrono::milliseconds backoff(unsigned retry, double jitter);

/// The bytes one attempt must add to the kept ones to count as progress.
inline constexpr std::uint64_t least_progress = 1024 * 1024;

/// Whether an attempt that took the bytes kept from `before` to `after`
/// moved the request forward: by at least least_progress, or up to the
/// whole `total` (0: not known).
bool moved_forward(std::uint64_t before, std::uint64_t after, std::uint64_t total);

/// What a request that goes on from where it was cut has kept so far.
struct kept_bytes_t {
  /// The bytes kept for the next attempt; none for a request that starts
  /// over each time.
  std::function<std::uint64_t()> kept;
  /// The size of the whole, 0 when not known.
  std::uint64_t total = 0;
};

/// Why the request is tried again, for the retry line: libcurl's text of a
/// transport failure, or "the service answered with status N".
std::string retry_reason(const transfer_error& failure);

/// Time and chance as the retries see them; tests supply their own.
class retry_clock {
 public:
  virtual ~retry_clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  /// The wall clock, for Retry-After dates.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  /// Waits until `until`; returns the interrupting signal that ended the
  /// wait early, or 0.
  virtual int sleep_until(std::chrono::steady_clock::time_point until) = 0;
  /// A number from 0 up to (not including) 1, drawn anew on each call.
  virtual double jitter() = 0;
};

/// The system's clocks, a wait that polls core::interrupting_signal()
/// every 20 ms, and a randomly seeded generator.
retry_clock& system_retry_clock();

/// What the caller's output needs around a wait, e.g. ending a line of
/// standard output before the retry line and announcing the download
/// again after it.
struct retry_hooks_t {
  std::function<void()> before_wait;
  std::function<void()> after_wait;
};

/// The retries of one run: each request made through run() is tried up to
/// `retries` more times, not counting retries that moved it forward; all
/// of them together, waits included, end at the time limit (`max_time`
/// seconds from construction, 0: none).
class transfer_retries {
 public:
  /// The request: throws to fail; receives the time left before the limit
  /// (none without one) to bound its transfer by.
  using attempt_t = std::function<void(std::optional<std::chrono::milliseconds> time_left)>;

  transfer_retries(unsigned retries, std::uint32_t max_time, retry_clock& clock,
                   retry_hooks_t hooks = {}, std::FILE* notices = stderr);

  /// Runs `attempt` until it returns, and returns; `progress` tells what
  /// an attempt kept (see moved_forward). Rethrows its failure when that
  /// is no transfer_error, is not transient, or the retries are used up;
  /// throws interrupted_error when a signal ends a wait, and
  /// std::runtime_error "the download did not finish within N seconds"
  /// once the time limit is reached (an attempt that fails past it, or a
  /// wait that would pass it, which then ends at the limit).
  void run(const attempt_t& attempt, const kept_bytes_t& progress = {});

  /// The time left before the limit, for a request that an attempt makes
  /// after its first; none without a limit. Throws the time limit's
  /// std::runtime_error once it is reached.
  std::optional<std::chrono::milliseconds> time_left();

 private:
  bool past_limit();
  [[noreturn]] void throw_time_limit() const;
  void wait(std::chrono::milliseconds duration);

  unsigned retries_;
  std::uint32_t max_time_;
  retry_clock& clock_;
  retry_hooks_t hooks_;
  std::FILE* notices_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace cli::cloud
