// Compares our INFO reader (in place, from a memory buffer) with Boost's own
// reader (from a std::ifstream) on the same generated file, so that the
// figure is a ratio measured in one run on one machine.
//
// Usage: bench_info_reader [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/core.h>
#include <boost/property_tree/info_parser.hpp>

#include "core/property_tree/info_parser.h"

namespace {

using boost::property_tree::ptree;

/// A config-like document: nested blocks, words, quoted values with escapes
/// and non-ASCII text, comments and a continued value.
std::string make_document(std::size_t bytes) {
  std::string text;
  for (int block = 0; text.size() < bytes; ++block) {
    text += fmt::format("connection{}\n{{\n", block);
    text += "    server srv.example ; the host\n";
    text += "    organization \"Caf\xC3\xA9 \\\"Nord\\\"\"\n";
    text += "    token \"0123456789abcdef\" \\\n        \"fedcba9876543210\"\n";
    text += "    proxy { enabled true\n        port 3128 }\n";
    text += "}\n";
  }
  return text;
}

/// Times `run` in a forked child, so that every measurement starts from the
/// same fresh heap: the state that one reader leaves behind in the allocator
/// would otherwise change the figure of the next. -1 when the child failed.
double seconds_in_child(const std::function<void()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double result = elapsed.count();
    const bool written = ::write(fds[1], &result, sizeof result) == sizeof result;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  double result = -1;
  if (::read(fds[0], &result, sizeof result) != sizeof result) result = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

/// Compares the readers on `text`, each reading it `reads` times per round.
bool compare(const std::string& name, const std::string& text, int reads, int rounds) {
  const std::string path = fmt::format("/tmp/bench_info_reader.{}.info", ::getpid());
  std::ofstream(path, std::ios::binary) << text;
  const auto read_ours = [&] {
    for (int i = 0; i < reads; ++i) {
      ptree tree;
      core::property_tree::read_info(path, "bench.info", tree);
    }
  };
  const auto read_boost = [&] {
    for (int i = 0; i < reads; ++i) {
      std::ifstream in(path, std::ios::binary);
      ptree tree;
      boost::property_tree::read_info(in, tree);
    }
  };
  // Rounds alternate between the readers so that both meet the same load
  // from other processes.
  double ours = 1e300, reference = 1e300;
  for (int i = 0; i < rounds; ++i) {
    reference = std::min(reference, seconds_in_child(read_boost));
    ours = std::min(ours, seconds_in_child(read_ours));
  }

  // Both readers must agree, or the comparison means nothing.
  ptree ours_tree, boost_tree;
  core::property_tree::read_info(path, "bench.info", ours_tree);
  std::ifstream in(path, std::ios::binary);
  boost::property_tree::read_info(in, boost_tree);
  ::unlink(path.c_str());
  if (ours < 0 || reference < 0) {
    fmt::print(stderr, "{}: a measurement failed\n", name);
    return false;
  }
  if (!(ours_tree == boost_tree)) {
    fmt::print(stderr, "{}: the readers built different trees\n", name);
    return false;
  }

  fmt::print("{}: {} bytes read {} times, best of {} rounds\n", name, text.size(), reads, rounds);
  fmt::print("  boost::property_tree::read_info (ifstream): {:.4f} s (baseline)\n", reference);
  fmt::print("  core::property_tree::read_info (buffer):    {:.4f} s ({:.2f}x baseline speed)\n",
             ours, reference / ours);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string installation_config =
      "configuration\n{\n    updates\n    {\n        stream beta\n    }\n"
      "    proxy\n    {\n        enabled true\n        server proxy.example\n"
      "        port 3128\n        username operator\n        password \"s3cr\\\"t pass\"\n"
      "    }\n    offline\n    {\n        server srv01\n    }\n}\n";
  const bool ok = compare("config.info", installation_config, 2000, rounds) &&
                  compare("4 KiB document", make_document(4 << 10), 2000, rounds) &&
                  compare("16 MiB document", make_document(16 << 20), 1, rounds);
  return ok ? 0 : 1;
}
