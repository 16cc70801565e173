#include "app/cloud/retry_policy.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "app/interruption.h"
#include "core/http_date.h"
#include "core/http_session.h"
#include "core/interrupt.h"

namespace cli::cloud {

namespace {

using std::chrono::milliseconds;

bool is_transient_status(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
  }
}

// How often a wait looks for an interrupting signal.
constexpr milliseconds signal_poll_interval{20};

class system_clock_t final : public retry_clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  int sleep_until(std::chrono::steady_clock::time_point until) override {
    // Short slices: the signal's handler only records it, and a sleep
    // begun just after the signal would not notice it.
    for (;;) {
      // Asked before the time, so that even a wait of zero length reports a pending signal.
      if (const int signal_number = core::interrupting_signal()) return signal_number;
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return 0;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, signal_poll_interval));
    }
  }
  double jitter() override { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

 private:
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace

bool is_transient(const transfer_error& failure) {
  if (!failure.error()) return is_transient_status(failure.status());
  if (failure.error().category() != core::http_category()) return false;
  switch (static_cast<core::http_error>(failure.error().value())) {
    case core::http_error::connection_failure:
    case core::http_error::empty_response:
    case core::http_error::host_resolution_failure:
    case core::http_error::operation_timedout:
    case core::http_error::network_send_error: return true;
    case core::http_error::network_receive_error:
      // A proxy that answered the tunnel request with a status (407: wrong
      // credentials) says why; without one the connection itself failed.
      return failure.proxy_status() == 0 || failure.proxy_status() / 100 == 2 ||
             is_transient_status(failure.proxy_status());
    default: return false;
  }
}

std::optional<milliseconds> requested_wait(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  milliseconds wait{0};
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole text must be digits: "5" gives 5000 ms, while "5x" is left to the date reading.
  if (!value.empty() && error == std::errc() && end == value.data() + value.size()) {
    // Compared in seconds, before the multiplication by 1000 could overflow.
    wait = seconds >= static_cast<std::uint64_t>(longest_retry_wait.count())
               ? longest_retry_wait
               : milliseconds(seconds * 1000);
  } else if (error == std::errc::result_out_of_range) {
    wait = longest_retry_wait;
  } else if (const auto date = core::parse_http_date(value)) {
    wait = std::clamp(std::chrono::duration_cast<milliseconds>(*date - now), milliseconds(0),
                      milliseconds(longest_retry_wait));
  } else {
    return std::nullopt;
  }
  return wait;
}

// Retry 3 with jitter 0.5 has a base of 4000 ms and a stretch of 1000 ms, so it waits 5000 ms.
// From retry 7 on the base of 64 s is cut to 60 s whatever the jitter, and retry 0 counts as 1.
std::chrono::milliseconds backoff(unsigned retry, double jitter) {
  const milliseconds longest = longest_retry_wait;
  // 2^6 s is past the longest wait already.
  const milliseconds base(std::int64_t{1000} << std::min(retry > 0 ? retry - 1 : 0, 6u));
  const auto stretch = static_cast<std::int64_t>(static_cast<double>(base.count()) / 2 *
                                                 std::clamp(jitter, 0.0, 1.0));
  return std::min(base + milliseconds(stretch), longest);
}

// The first test also keeps the unsigned subtraction from wrapping. Going from 4,800,000 to a
// total of 5,000,000 adds less than least_progress, yet counts because the whole is then held.
bool moved_forward(std::uint64_t before, std::uint64_t after, std::uint64_t total) {
  if (after <= before) return false;
  return after - before >= least_progress || (total > 0 && after >= total);
}

std::string retry_reason(const transfer_error& failure) {
  if (!failure.error()) {
    return fmt::format("the service answered with status {}", failure.status());
  }
  return failure.error_message();
}

retry_clock& system_retry_clock() {
  // Built at the first call and kept until the program ends, so a transfer_retries may hold it by
  // reference.
  static system_clock_t clock;
  return clock;
}

transfer_retries::transfer_retries(unsigned retries, std::uint32_t max_time, retry_clock& clock,
                                   retry_hooks_t hooks, std::FILE* notices)
    : retries_(retries),
      max_time_(max_time),
      clock_(clock),
      hooks_(std::move(hooks)),
      notices_(notices) {
  // Set once here, so that all calls of run share one limit and the time between them counts too.
  if (max_time_ > 0) deadline_ = clock_.now() + std::chrono::seconds(max_time_);
}

// With one retry allowed, the first failure sets used to 1 and waits. If the retry keeps 1 MiB
// more before it fails, used drops to 0, returns to 1, and another attempt follows; if it keeps
// nothing, used becomes 2 and the failure is rethrown.
void transfer_retries::run(const attempt_t& attempt, const kept_bytes_t& progress) {
  const auto kept = [&progress]() -> std::uint64_t { return progress.kept ? progress.kept() : 0; };
  // Retries in use: a retry that moved forward gives its own back.
  unsigned used = 0;
  // The step of the backoff, which starts again after progress.
  unsigned step = 0;
  for (;;) {
    const std::uint64_t before = kept();
    milliseconds pause{0};
    try {
      // At the limit time_left throws a plain std::runtime_error, which the handler below does not
      // catch, so the attempt is not started.
      attempt(time_left());
      return;
    } catch (const transfer_error& failure) {
      // Comes before the transient test: an attempt cut off by the limit fails with an error of
      // its own, and the limit is what must be reported.
      if (past_limit()) throw_time_limit();
      if (!is_transient(failure)) throw;
      const std::uint64_t after = kept();
      if (moved_forward(before, after, progress.total)) {
        // The first attempt (used 0) was no retry.
        if (used > 0) --used;
        step = 0;
      }
      ++used;
      ++step;
      if (used > retries_) throw;
      // A Retry-After of 0 is honoured as no pause; only a value that cannot be read leads to the
      // backoff.
      const auto asked = requested_wait(failure.retry_after(), clock_.wall_now());
      pause = asked ? *asked : backoff(step, clock_.jitter());
      if (hooks_.before_wait) hooks_.before_wait();
      const double seconds = static_cast<double>(pause.count()) / 1000.0;
      if (after > 0) {
        fmt::print(notices_, "Retrying in {:.1f} s (retry {} of {}, resuming at {} MB): {}\n",
                   seconds, used, retries_, after / 1'000'000, retry_reason(failure));
      } else {
        fmt::print(notices_, "Retrying in {:.1f} s (retry {} of {}): {}\n", seconds, used, retries_,
                   retry_reason(failure));
      }
      std::fflush(notices_);
    }
    // Stands outside the handler; an interruption or the time limit leaves the loop from here, and
    // after_wait is then not called.
    wait(pause);
    if (hooks_.after_wait) hooks_.after_wait();
  }
}

std::optional<milliseconds> transfer_retries::time_left() {
  if (!deadline_) return std::nullopt;
  // Rounded up so that 0.4 ms left is passed on as 1 ms; rounded down it would be 0 and count as
  // the limit reached.
  const auto left = std::chrono::ceil<milliseconds>(*deadline_ - clock_.now());
  if (left <= milliseconds(0)) throw_time_limit();
  return left;
}

bool transfer_retries::past_limit() { return deadline_ && clock_.now() >= *deadline_; }

void transfer_retries::throw_time_limit() const {
  throw std::runtime_error(fmt::format("the download did not finish within {} seconds", max_time_));
}

void transfer_retries::wait(milliseconds duration) {
  const auto until = clock_.now() + duration;
  // A wait of 4 s with 3 s left sleeps those 3 s and then throws, as no attempt could follow in
  // time. A signal during that sleep is reported instead of the limit.
  const bool ends_at_limit = deadline_ && until > *deadline_;
  if (const int signal_number = clock_.sleep_until(ends_at_limit ? *deadline_ : until)) {
    throw interrupted_error(signal_number);
  }
  if (ends_at_limit) throw_time_limit();
}

}  // namespace cli::cloud
