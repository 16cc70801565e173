// A retry_clock for unit tests: time moves only when told to or when the
// retries wait (at once, recording each wait), and the jitter is given.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cloud/retry_policy.h"

namespace test_support {

class fake_retry_clock : public cli::cloud::retry_clock {
 public:
  std::chrono::steady_clock::time_point now() override { return steady_; }
  std::chrono::system_clock::time_point wall_now() override { return wall_; }
  int sleep_until(std::chrono::steady_clock::time_point until) override {
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_);
    sleeps.push_back(slept);
    advance(slept);
    return interrupt_with;
  }
  double jitter() override {
    if (jitters.empty()) return 0.0;
    const double value = jitters.front();
    jitters.erase(jitters.begin());
    return value;
  }

  void advance(std::chrono::milliseconds duration) {
    steady_ += duration;
    wall_ += duration;
  }

  std::vector<std::chrono::milliseconds> sleeps;  ///< every wait, in order
  std::vector<double> jitters;                    ///< handed out in order, then 0
  int interrupt_with = 0;                         ///< the signal that ends each wait

 private:
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

/// Everything written to `file` (from its start).
inline std::string read_stream(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char block[4096];
  for (std::size_t count; (count = std::fread(block, 1, sizeof block, file)) > 0;) {
    text.append(block, count);
  }
  return text;
}

}  // namespace test_support
