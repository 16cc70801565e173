// Compares whole-file loading through core::get_file (mapped for large
// files, one heap block for small ones) with reading the same file through a
// std::ifstream into a string sized from the stream, the usual
// standard-library way. Every
// variant also sums the bytes, so that a mapping pays for its page faults.
// Figures are ratios against the ifstream baseline of the same run.
//
// Usage: bench_memory_buffer [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>

#include <fmt/core.h>

#include "core/fs.h"
#include "core/memory_buffer.h"

namespace {

unsigned sum_bytes(std::string_view text) {
  return std::accumulate(text.begin(), text.end(), 0u,
                         [](unsigned sum, char c) { return sum + static_cast<unsigned char>(c); });
}

/// The baseline: size the string from the stream, then one read.
unsigned load_with_ifstream(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string contents(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  return sum_bytes(contents);
}

unsigned load_with_get_file(const std::string& path, bool requires_null_terminator) {
  auto buffer = core::get_file(path, 0, requires_null_terminator);
  if (!buffer) std::abort();
  return sum_bytes((*buffer)->text());
}

/// The best of `rounds` timings of `repeat` calls, in seconds.
double best_seconds(int rounds, int repeat, const std::function<unsigned()>& load) {
  double best = 1e9;
  volatile unsigned sink = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) sink = sink + load();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

void compare(const std::string& label, const std::string& path, int rounds, int repeat) {
  const double baseline = best_seconds(rounds, repeat, [&] { return load_with_ifstream(path); });
  const double plain =
      best_seconds(rounds, repeat, [&] { return load_with_get_file(path, false); });
  const double terminated =
      best_seconds(rounds, repeat, [&] { return load_with_get_file(path, true); });
  auto kind = core::get_file(path, 0, false);
  fmt::print(
      "{}: ifstream {:.3f} ms; get_file {:.3f} ms ({:.2f}x of ifstream, {}), "
      "with terminator {:.3f} ms ({:.2f}x)\n",
      label, baseline * 1e3 / repeat, plain * 1e3 / repeat, plain / baseline,
      kind && (*kind)->buffer_kind() == core::memory_buffer::kind_mmap ? "mapped" : "heap",
      terminated * 1e3 / repeat, terminated / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char directory[] = "/tmp/fennik-bench-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return 1;
  const std::string large = std::string(directory) + "/large";
  const std::string small = std::string(directory) + "/small";
  {
    std::string text(64 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
    std::ofstream(large, std::ios::binary) << text;
    std::ofstream(small, std::ios::binary) << text.substr(0, 2000);
  }

  compare("64 MiB file", large, rounds, 3);
  compare("2000-byte file", small, rounds, 20000);

  for (const std::string& path : {large, small, std::string(directory)}) {
    if (const std::error_code ec = core::fs::remove(path)) {
      fmt::print(stderr, "cannot remove {}: {}\n", path, ec.message());
    }
  }
  return 0;
}
