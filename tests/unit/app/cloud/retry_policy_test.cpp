/*
 * Tests the retry rules for cloud transfers in two layers. Table-driven tests call the rule
 * functions directly: which failures are worth another attempt, how long to wait, what counts as
 * progress and what reason is printed. The fixture then runs the retry loop built on those rules
 * against a fake clock, which records the waits and moves by hand, so delays and time limits are
 * compared to the millisecond. Attempts are lambdas that throw prepared failures, and the loop's
 * notices go to a temporary stream that is read back afterwards.
 */
#include "app/cloud/retry_policy.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/interruption.h"
#include "support/fake_retry_clock.h"
#include "support/test_support.h"

namespace {

using cli::cloud::transfer_error;
using core::http_error;
using std::chrono::milliseconds;
using test_support::failure_text;

// Builds a failure as a transfer would report it: a set error code stands for a transport failure,
// while an empty one ({}) with a status stands for an answer from the service. The exception's own
// text and the response's error_message differ, so a test can tell which of them was printed and
// which left the loop.
transfer_error failure(std::error_code error, long status = 0, long proxy_status = 0,
                       std::string retry_after = "", std::string message = "libcurl's text") {
  core::http_response_t response;
  response.error = error;
  response.status_code = status;
  response.proxy_status = proxy_status;
  response.retry_after = std::move(retry_after);
  // Only a transport failure carries a transport text; with a bare status the reason has to be
  // made from the status itself.
  if (error) response.error_message = std::move(message);
  return transfer_error("the failure's message", response);
}

// With a transport error the code decides, except that network_receive_error also depends on the
// proxy's status: 502 or no answer may pass, 401 and 407 will not change by asking again. Without
// one the HTTP status decides, and 5xx is not accepted as a whole: 501 and 505 are final.
TEST(is_transient, takes_what_may_pass_and_nothing_else) {
  const struct {
    const char* name;
    transfer_error failure;
    bool transient;
  } cases[] = {
      {"refused", failure(http_error::connection_failure), true},
      {"closed without an answer", failure(http_error::empty_response), true},
      {"host not resolved", failure(http_error::host_resolution_failure), true},
      {"timed out or too slow", failure(http_error::operation_timedout), true},
      {"cut body", failure(http_error::network_receive_error), true},
      {"send failed", failure(http_error::network_send_error), true},
      {"proxy dropped the tunnel", failure(http_error::network_receive_error, 0, 0), true},
      {"proxy answered 502", failure(http_error::network_receive_error, 0, 502), true},
      {"proxy answered 407", failure(http_error::network_receive_error, 0, 407), false},
      {"proxy answered 401", failure(http_error::network_receive_error, 0, 401), false},
      {"TLS handshake", failure(http_error::ssl_connect_error), false},
      {"certificate refused", failure(http_error::ssl_remote_certificate_error), false},
      {"write failed", failure(http_error::write_error), false},
      {"stopped by us", failure(http_error::request_cancelled), false},
      {"proxy address", failure(http_error::proxy_resolution_failure), false},
      // EPERM has connection_failure's number, not its meaning.
      {"not a transport failure", failure(std::make_error_code(std::errc::operation_not_permitted)),
       false},
      {"408", failure({}, 408), true},
      {"429", failure({}, 429), true},
      {"500", failure({}, 500), true},
      {"502", failure({}, 502), true},
      {"503", failure({}, 503), true},
      {"504", failure({}, 504), true},
      {"400", failure({}, 400), false},
      {"401", failure({}, 401), false},
      {"404", failure({}, 404), false},
      {"410", failure({}, 410), false},
      {"416", failure({}, 416), false},
      {"501", failure({}, 501), false},
      {"505", failure({}, 505), false},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the row's name has to be added to a failure message to
    // tell which one broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::cloud::is_transient(c.failure), c.transient);
  }
}

// The current time is a parameter, so dates can be checked against a fixed instant: 08:49:42 is 5
// s after 08:49:37 and gives 5000 ms, an hour ahead is cut to 60000, and a date already past gives
// 0. The number 18446744073709551616 is one more than 64 bits hold; it must end at the cap too,
// neither wrapping to 0 nor being rejected.
TEST(requested_wait, reads_seconds_or_a_date_and_waits_at_most_a_minute) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  const struct {
    const char* value;
    // Empty means the value could not be used, which differs from zero, a valid request to try
    // again without waiting.
    std::optional<milliseconds> expected;
  } cases[] = {
      {"0", milliseconds(0)},
      {"1", milliseconds(1000)},
      {"59", milliseconds(59000)},
      {"60", milliseconds(60000)},
      {"61", milliseconds(60000)},
      {"18446744073709551616", milliseconds(60000)},
      {"Sun, 06 Nov 1994 08:49:42 GMT", milliseconds(5000)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", milliseconds(60000)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", milliseconds(0)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cli::cloud::requested_wait(c.value, now), c.expected);
  }
}

// The wait is 1000 ms doubled for each retry after the first, times 1 + jitter / 2, cut to whole
// milliseconds and capped at 60000. Retry 3 with jitter 0.999 gives 4000 * 1.4995 = 5998. Retry 7
// would be 64000 and hits the cap, and retry 100 must reach it without overflowing. Out-of-range
// input is clamped: retry 0 counts as 1, and jitter 7.0 as 1.0, hence 1500.
TEST(backoff, doubles_from_a_second_stretched_by_up_to_half_and_stops_at_a_minute) {
  const struct {
    unsigned retry;
    double jitter;
    milliseconds expected;
  } cases[] = {
      {1, 0.0, milliseconds(1000)},   {1, 0.5, milliseconds(1250)},
      {1, 0.999, milliseconds(1499)}, {2, 0.0, milliseconds(2000)},
      {3, 0.0, milliseconds(4000)},   {3, 0.999, milliseconds(5998)},
      {6, 0.0, milliseconds(32000)},  {6, 0.999, milliseconds(47984)},
      {7, 0.0, milliseconds(60000)},  {100, 0.5, milliseconds(60000)},
      {0, 0.0, milliseconds(1000)},   {1, 7.0, milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retry << " " << c.jitter);
    EXPECT_EQ(cli::cloud::backoff(c.retry, c.jitter), c.expected);
  }
}

constexpr std::uint64_t mib = 1024 * 1024;

// A total of 0 means that the size is unknown, so only a gain of a full mebibyte counts then. With
// a known total a smaller gain also counts if it ends exactly at the total, but there must be some
// gain. The counts are unsigned: going from 3 MiB back to 2 MiB must be seen as a loss, not as a
// huge wrapped difference.
TEST(moved_forward, takes_a_mebibyte_or_the_rest_of_the_whole) {
  const struct {
    const char* name;
    std::uint64_t before;
    std::uint64_t after;
    std::uint64_t total;
    bool expected;
  } cases[] = {
      {"a mebibyte", 0, mib, 0, true},
      {"a byte short of it", 0, mib - 1, 0, false},
      {"a mebibyte past earlier bytes", 5, 5 + mib, 10 * mib, true},
      {"the rest of the whole", 10 * mib - 100, 10 * mib, 10 * mib, true},
      {"a small whole at once", 0, 500000, 500000, true},
      {"short of the rest", 10 * mib - 100, 10 * mib - 1, 10 * mib, false},
      {"nothing added to a whole file", 10 * mib, 10 * mib, 10 * mib, false},
      {"nothing added", mib, mib, 0, false},
      {"started over, shorter", 3 * mib, 2 * mib, 0, false},
      {"started over, further", mib, 3 * mib, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::cloud::moved_forward(c.before, c.after, c.total), c.expected);
  }
}

TEST(retry_reason, names_the_status_or_gives_libcurls_text) {
  EXPECT_EQ(cli::cloud::retry_reason(failure({}, 503)), "the service answered with status 503");
  EXPECT_EQ(cli::cloud::retry_reason(failure(http_error::network_receive_error, 0, 0, "",
                                             "transfer closed with 5 bytes remaining to read")),
            "transfer closed with 5 bytes remaining to read");
}

/// Runs attempts that fail as listed (a null entry succeeds) and records
/// what the retries did.
class transfer_retries_test : public testing::Test {
 protected:
  /// Runs the retries; returns the failure's text, or "" on success.
  std::string run(unsigned retries, std::uint32_t max_time,
                  std::vector<std::optional<transfer_error>> outcomes,
                  milliseconds attempt_takes = milliseconds(0)) {
    // The recorded results start afresh on each call, but clock_ does not: its sleeps add up over
    // several runs in one test unless the test assigns clock_ = {} in between.
    hooks_.clear();
    cli::cloud::retry_hooks_t hooks{[this] { hooks_ += "<before>"; },
                                    [this] { hooks_ += "<after>"; }};
    std::FILE* notices = std::tmpfile();
    cli::cloud::transfer_retries loop(retries, max_time, clock_, hooks, notices);
    attempts_ = 0;
    time_left_.clear();
    const std::string text = failure_text([&] {
      loop.run([&](std::optional<milliseconds> time_left) {
        time_left_.push_back(time_left);
        // Time passes before the outcome is decided, so a failing attempt uses up the time limit
        // just as a successful one does.
        clock_.advance(attempt_takes);
        const std::size_t index = attempts_++;
        // Attempts past the end of the list succeed, like a null entry. A loop that tries too
        // often therefore shows up as an unexpected success or a wrong attempt count.
        if (index < outcomes.size() && outcomes[index]) throw *outcomes[index];
      });
    });
    notices_ = test_support::read_stream(notices);
    std::fclose(notices);
    return text == "(no exception)" ? "" : text;
  }

  test_support::fake_retry_clock clock_;
  std::size_t attempts_ = 0;
  // What the loop offered each attempt, in order; a null entry means that the attempt had no
  // limit.
  std::vector<std::optional<milliseconds>> time_left_;
  std::string notices_;
  std::string hooks_;
};

TEST_F(transfer_retries_test, a_transient_failure_is_tried_again_after_a_wait) {
  // One jitter is taken for each wait: 0.5 stretches the first from 1000 to 1250 ms, 0.0 leaves
  // the second at 2000. The notice shows tenths of a second, so 1250 ms is printed as 1.2 s.
  clock_.jitters = {0.5, 0.0};
  EXPECT_EQ(run(3, 0,
                {failure(http_error::network_receive_error, 0, 0, "",
                         "transfer closed with 5 bytes remaining to read"),
                 failure({}, 503), std::nullopt}),
            "");
  EXPECT_EQ(attempts_, 3u);
  EXPECT_EQ(clock_.sleeps, (std::vector<milliseconds>{milliseconds(1250), milliseconds(2000)}));
  EXPECT_EQ(notices_,
            "Retrying in 1.2 s (retry 1 of 3): transfer closed with 5 bytes remaining to read\n"
            "Retrying in 2.0 s (retry 2 of 3): the service answered with status 503\n");
  // Three attempts but two pairs: the hooks belong to the retries, and the first attempt runs
  // without them.
  EXPECT_EQ(hooks_, "<before><after><before><after>");
  // Without a time limit no attempt is bounded.
  EXPECT_EQ(time_left_, (std::vector<std::optional<milliseconds>>(3, std::nullopt)));
}

// An attempt that gained enough gives its retry back, so the printed number does not rise and the
// wait is the first step of one second again. In the first row each cut attempt gains 1153434
// bytes, over a mebibyte, and four retries pass under a limit of one. The notices give whole
// decimal megabytes with the fraction dropped: 1048575 bytes print as 1 MB, and so do 1572864.
TEST_F(transfer_retries_test, a_retry_that_moved_forward_uses_up_none_and_waits_a_second) {
  const transfer_error cut = failure(http_error::network_receive_error, 0, 0, "", "cut");
  const std::string failed = "the failure's message";
  const struct {
    const char* name;
    unsigned retries;
    std::uint64_t total;
    /// Bytes kept after each attempt; the last attempt succeeds unless
    /// the retries are used up before.
    std::vector<std::uint64_t> kept;
    // The text that leaves the loop, or empty if the last listed attempt is reached and succeeds.
    std::string failure;
    std::vector<milliseconds> sleeps;
    std::string notices;
  } cases[] = {
      {"each attempt a little more than a mebibyte",
       1,
       5 * mib + 1,
       {1153434, 2306868, 3460302, 4613736, 5 * mib + 1},
       "",
       std::vector<milliseconds>(4, milliseconds(1000)),
       "Retrying in 1.0 s (retry 1 of 1, resuming at 1 MB): cut\n"
       "Retrying in 1.0 s (retry 1 of 1, resuming at 2 MB): cut\n"
       "Retrying in 1.0 s (retry 1 of 1, resuming at 3 MB): cut\n"
       "Retrying in 1.0 s (retry 1 of 1, resuming at 4 MB): cut\n"},
      {"each attempt a byte short of a mebibyte",
       2,
       0,
       {mib - 1, 2 * mib - 2, 3 * mib - 3, 4 * mib},
       failed,
       {milliseconds(1000), milliseconds(2000)},
       "Retrying in 1.0 s (retry 1 of 2, resuming at 1 MB): cut\n"
       "Retrying in 2.0 s (retry 2 of 2, resuming at 2 MB): cut\n"},
      {"cut at the same byte every time",
       2,
       0,
       {1153434, 1153434, 1153434, 2 * mib},
       failed,
       {milliseconds(1000), milliseconds(2000)},
       "Retrying in 1.0 s (retry 1 of 2, resuming at 1 MB): cut\n"
       "Retrying in 2.0 s (retry 2 of 2, resuming at 1 MB): cut\n"},
      {"progress gives back only its own retry",
       2,
       0,
       {0, 0, 2 * mib, 2 * mib, 3 * mib},
       failed,
       {milliseconds(1000), milliseconds(2000), milliseconds(1000)},
       "Retrying in 1.0 s (retry 1 of 2): cut\n"
       "Retrying in 2.0 s (retry 2 of 2): cut\n"
       "Retrying in 1.0 s (retry 2 of 2, resuming at 2 MB): cut\n"},
      {"the rest of the whole is progress",
       1,
       3 * mib / 2,
       {mib, 3 * mib / 2, 3 * mib / 2},
       "",
       {milliseconds(1000), milliseconds(1000)},
       "Retrying in 1.0 s (retry 1 of 1, resuming at 1 MB): cut\n"
       "Retrying in 1.0 s (retry 1 of 1, resuming at 1 MB): cut\n"},
      {"the same rest of a whole of unknown size is not",
       1,
       0,
       {mib, 3 * mib / 2, 3 * mib / 2},
       failed,
       {milliseconds(1000)},
       "Retrying in 1.0 s (retry 1 of 1, resuming at 1 MB): cut\n"},
      {"without retries nothing is tried again", 0, 0, {2 * mib, 4 * mib}, failed, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the sleeps of the row before. No jitters are listed, and the waits come out
    // unstretched.
    clock_ = {};
    std::FILE* notices = std::tmpfile();
    cli::cloud::transfer_retries loop(c.retries, 0, clock_, {}, notices);
    std::uint64_t kept = 0;
    std::size_t attempts = 0;
    const std::string text = failure_text([&] {
      loop.run(
          [&](std::optional<milliseconds>) {
            // The counter is raised before the comparison, so the last listed attempt returns
            // normally. With at(), an attempt beyond the list throws instead of reading past the
            // end.
            kept = c.kept.at(attempts++);
            if (attempts < c.kept.size()) throw cut;
          },
          {[&kept] { return kept; }, c.total});
    });
    EXPECT_EQ(text == "(no exception)" ? "" : text, c.failure);
    // A wait is followed by one more attempt, so a run that gives up has made one attempt more
    // than it slept. In the row that gives back only its own retry, three waits mean four
    // attempts, and the fifth entry is never reached.
    EXPECT_EQ(attempts, c.failure.empty() ? c.kept.size() : c.sleeps.size() + 1);
    EXPECT_EQ(clock_.sleeps, c.sleeps);
    EXPECT_EQ(test_support::read_stream(notices), c.notices);
    std::fclose(notices);
  }
}

// The first backoff step would be 1000 ms; the 7 seconds asked for by the service take its place.
TEST_F(transfer_retries_test, retry_after_replaces_the_backoff) {
  EXPECT_EQ(run(3, 0, {failure({}, 429, 0, "7"), std::nullopt}), "");
  EXPECT_EQ(clock_.sleeps, std::vector<milliseconds>{milliseconds(7000)});
  EXPECT_EQ(notices_, "Retrying in 7.0 s (retry 1 of 3): the service answered with status 429\n");
}

TEST_F(transfer_retries_test, the_last_failure_leaves_as_it_is_once_the_retries_are_used_up) {
  const transfer_error unavailable = failure({}, 503);
  // The fourth entry would succeed, so one retry too many would turn the expected failure into an
  // empty text. Two sleeps for three attempts show that there is no wait after the last failure.
  EXPECT_EQ(run(2, 0, {unavailable, unavailable, unavailable, std::nullopt}),
            "the failure's message");
  EXPECT_EQ(attempts_, 3u);
  EXPECT_EQ(clock_.sleeps.size(), 2u);

  // No retries: the first failure leaves, nothing is printed.
  EXPECT_EQ(run(0, 0, {unavailable, std::nullopt}), "the failure's message");
  EXPECT_EQ(attempts_, 1u);
  EXPECT_EQ(notices_, "");
  EXPECT_EQ(hooks_, "");
}

TEST_F(transfer_retries_test, other_failures_leave_at_once) {
  EXPECT_EQ(run(3, 0, {failure({}, 404), std::nullopt}), "the failure's message");
  EXPECT_EQ(attempts_, 1u);

  // An exception that is not a transfer_error has to pass through the loop unchanged, although
  // three retries are still available.
  cli::cloud::transfer_retries loop(3, 0, clock_, {}, nullptr);
  int runs = 0;
  EXPECT_EQ(failure_text([&] {
              loop.run([&](std::optional<milliseconds>) {
                ++runs;
                throw std::runtime_error("downloaded file hash mismatch");
              });
            }),
            "downloaded file hash mismatch");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(transfer_retries_test, a_signal_ends_the_wait_at_once) {
  // The fake wait now ends with this signal. The loop must throw interrupted_error instead of the
  // 503 failure or another attempt; the wait that was cut short is still recorded, hence one
  // sleep.
  clock_.interrupt_with = SIGINT;
  std::FILE* notices = std::tmpfile();
  cli::cloud::transfer_retries loop(3, 0, clock_, {}, notices);
  // Stays 0 if nothing is thrown, which fails the comparison with SIGINT below.
  int signal_number = 0;
  try {
    loop.run([](std::optional<milliseconds>) { throw failure({}, 503); });
  } catch (const cli::interrupted_error& e) {
    signal_number = e.signal_number();
  }
  std::fclose(notices);
  EXPECT_EQ(signal_number, SIGINT);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
}

TEST_F(transfer_retries_test, the_time_limit_bounds_every_attempt_and_wait) {
  const std::string passed = "the download did not finish within 10 seconds";
  const transfer_error unavailable = failure({}, 503, 0, "4");
  // Each attempt gets what is left; a wait that would pass the limit ends
  // at it.
  EXPECT_EQ(run(5, 10, {unavailable, unavailable, unavailable}, milliseconds(1500)), passed);
  EXPECT_EQ(time_left_,
            (std::vector<std::optional<milliseconds>>{milliseconds(10000), milliseconds(4500)}));
  EXPECT_EQ(clock_.sleeps, (std::vector<milliseconds>{milliseconds(4000), milliseconds(3000)}));
  EXPECT_EQ(notices_,
            "Retrying in 4.0 s (retry 1 of 5): the service answered with status 503\n"
            "Retrying in 4.0 s (retry 2 of 5): the service answered with status 503\n");

  // An attempt that fails past the limit (its transfer timed out) ends the
  // run with the limit's message, whatever it was.
  clock_ = {};
  EXPECT_EQ(run(5, 10, {failure(http_error::operation_timedout)}, milliseconds(10000)), passed);
  EXPECT_EQ(attempts_, 1u);
  EXPECT_TRUE(clock_.sleeps.empty());

  // A second request within one attempt gets what is left by then.
  clock_ = {};
  cli::cloud::transfer_retries loop(0, 10, clock_, {}, nullptr);
  std::optional<milliseconds> second;
  loop.run([&](std::optional<milliseconds>) {
    clock_.advance(milliseconds(2500));
    // The argument held what was left when the attempt began; time_left() is worked out anew,
    // 10000 - 2500 = 7500.
    second = loop.time_left();
  });
  EXPECT_EQ(second, milliseconds(7500));
  // Brings the clock to exactly 10 seconds: having nothing left already counts as past the limit
  // and throws instead of returning zero.
  clock_.advance(milliseconds(7500));
  EXPECT_EQ(failure_text([&] { (void)loop.time_left(); }), passed);
}

}  // namespace
