#include "app/cloud/download_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/cloud/download_sink.h"
#include "core/crypto/digest.h"
#include "core/direct_writer.h"
#include "core/interrupt.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::read_file;

/// A descriptor for a download_sink, closed when the test ends.
struct open_file {
  explicit open_file(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~open_file() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

std::string hex_sha256(const std::string& bytes) {
  core::crypto::openssl::digest digest(core::crypto::openssl::digest_kind::sha256);
  digest.update(bytes);
  std::string text;
  for (const unsigned char byte : digest.final()) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 0x0f];
  }
  return text;
}

using download_worker_test = test_support::temp_dir_test;

TEST_F(download_worker_test, hands_every_block_to_the_sink_and_the_observer_in_order) {
  struct case_t {
    std::size_t gather_size;
    std::size_t buffers;
    cli::cloud::writeback when;
  };
  // Blocks smaller than, equal to and larger than a buffer, and empty ones.
  const std::vector<std::size_t> block_sizes = {0, 1, 7, 20, 3, 0, 64, 5, 1000, 2};
  for (const case_t& c :
       {case_t{7, 1, cli::cloud::writeback::at_end}, case_t{7, 3, cli::cloud::writeback::at_end},
        case_t{64, 2, cli::cloud::writeback::early},
        case_t{4096, 3, cli::cloud::writeback::early}}) {
    SCOPED_TRACE(testing::Message() << c.gather_size << " bytes x " << c.buffers);
    const std::string target = path("package");
    std::string sent;
    const open_file file(target);
    ASSERT_GE(file.fd, 0);
    cli::cloud::download_sink sink(file.fd, c.gather_size);
    std::string observed;
    {
      cli::cloud::download_worker worker(
          sink, target, c.when, c.gather_size, c.buffers,
          [&observed](const char* data, std::size_t size) { observed.append(data, size); });
      for (std::size_t i = 0; i < 50; ++i) {
        const std::size_t size = block_sizes[i % block_sizes.size()];
        std::string block(size, '\0');
        for (std::size_t j = 0; j < size; ++j) block[j] = static_cast<char>('a' + (i + j) % 26);
        worker.append(block.data(), block.size());
        sent += block;
      }
      worker.finish();
    }
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(read_file(target), sent);
    EXPECT_EQ(observed, sent);
    EXPECT_EQ(sink.hex_digest(), hex_sha256(sent));
  }
}

TEST_F(download_worker_test, a_direct_sink_writes_every_whole_buffer_past_the_page_cache) {
  constexpr std::size_t gather_size = 64 * 1024;
  const test_support::tmpfs_directory tmpfs;
  // A transfer that starts at the file's start, after an unaligned resumed
  // end, and after an aligned one; on a disk and on tmpfs.
  for (const std::string& directory : {path(), tmpfs.path()}) {
    if (directory.empty()) continue;
    for (const std::size_t existing : {std::size_t{0}, std::size_t{1000}, std::size_t{3 * 4096}}) {
      SCOPED_TRACE(testing::Message() << directory << ", " << existing << " bytes there");
      const std::string target = directory + "/package";
      std::string expected(existing + 700'000, '\0');
      for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<char>((i * 7919) >> 5);
      }
      const open_file file(target);
      ASSERT_GE(file.fd, 0);
      ASSERT_EQ(::pwrite(file.fd, expected.data(), existing, 0), static_cast<ssize_t>(existing));
      cli::cloud::download_sink sink(file.fd, cli::cloud::download_worker::write_slice,
                                     core::fs::write_path::direct_where_allowed);
      std::uint64_t taken = 0;
      ASSERT_FALSE(sink.take_existing(taken));
      ASSERT_EQ(taken, existing);
      const std::size_t alignment = sink.direct_alignment();
      {
        cli::cloud::download_worker worker(sink, target, cli::cloud::writeback::early, gather_size);
        // Blocks of a size that aligns with nothing.
        for (std::size_t at = existing; at < expected.size(); at += 10'007) {
          worker.append(expected.data() + at, std::min<std::size_t>(10'007, expected.size() - at));
        }
        worker.finish();
      }
      ASSERT_TRUE(sink.finish());
      EXPECT_EQ(read_file(target), expected);
      EXPECT_EQ(sink.hex_digest(), hex_sha256(expected));
      if (alignment != 0 && sink.direct_alignment() != 0) {
        // Everything from the first aligned offset on, but the last
        // buffer's unaligned tail.
        const std::size_t start = (existing + alignment - 1) / alignment * alignment;
        EXPECT_EQ(sink.direct_bytes(), (expected.size() - start) / alignment * alignment);
      } else {
        EXPECT_EQ(sink.direct_bytes(), 0u);
      }
    }
  }
}

TEST_F(download_worker_test, a_sink_that_cannot_write_stops_the_transfer) {
  // Every write to /dev/full fails with ENOSPC.
  const open_file file("/dev/full");
  ASSERT_GE(file.fd, 0);
  cli::cloud::download_sink sink(file.fd, 16);
  cli::cloud::download_worker worker(sink, "/dev/full", cli::cloud::writeback::at_end, 16, 2);
  const std::string block(16, 'x');
  // The worker fails on the first buffer; the caller learns it at a later
  // hand-over, at the latest once the pool of buffers is used up.
  const std::string failure = test_support::failure_text([&] {
    for (int i = 0; i < 100; ++i) worker.append(block.data(), block.size());
  });
  EXPECT_EQ(failure, "downloader failed to write to local file /dev/full");
  EXPECT_EQ(test_support::failure_text([&] { worker.finish(); }), failure);
  EXPECT_FALSE(sink.finish());
}

TEST_F(download_worker_test, an_interruption_still_hands_every_gathered_block_to_the_sink) {
  // The recorded signal stays for the process: run in a child.
  EXPECT_EXIT(
      {
        if (core::record_interrupting_signals()) std::_Exit(99);
        const std::string target = path("package");
        const open_file file(target);
        cli::cloud::download_sink sink(file.fd, 8);
        std::string sent;
        std::string failure;
        std::string finish_failure;
        {
          // A slow sink: the caller waits for a free buffer when the
          // signal arrives, and stops handing over; what it gathered and
          // handed over before still reaches the file.
          cli::cloud::download_worker worker(
              sink, target, cli::cloud::writeback::at_end, 8, 2,
              [](const char*, std::size_t) { std::this_thread::sleep_for(50ms); });
          failure = test_support::failure_text([&] {
            // Bounded, for a broken pipeline that never noticed.
            for (int i = 0; i < 10000; ++i) {
              if (i == 4) std::raise(SIGINT);
              const std::string block(5, static_cast<char>('a' + i % 26));
              worker.append(block.data(), block.size());
              sent += block;
            }
          });
          finish_failure = test_support::failure_text([&] { worker.finish(); });
        }
        const bool finished = sink.finish();
        // The block whose append was interrupted may have been gathered in
        // part; everything appended before is in the file, in order.
        const std::string written = read_file(target);
        const bool whole = written.size() >= sent.size() &&
                           written.compare(0, sent.size(), sent) == 0 &&
                           written.size() < sent.size() + 5;
        std::fprintf(stderr, "%s|%s|%d|%d\n", failure.c_str(), finish_failure.c_str(),
                     finished ? 1 : 0, whole ? 1 : 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "interrupted by SIGINT\\|interrupted by SIGINT\\|1\\|1");
}

}  // namespace
