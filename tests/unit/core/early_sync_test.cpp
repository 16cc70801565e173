#include "core/early_sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <system_error>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using core::fs::early_sync;

// A descriptor that no sync accepts: a sync that was run shows as its
// EBADF, one that was not as success.
constexpr int unsyncable = -1;

void no_interruption() {}

TEST(early_sync, a_sync_is_asked_for_only_once_a_step_of_bytes_was_written) {
  early_sync below(unsyncable, 100, &no_interruption);
  ASSERT_NO_ERROR(below.start());
  EXPECT_NO_ERROR(below.written(60));
  EXPECT_NO_ERROR(below.written(39));
  EXPECT_NO_ERROR(below.finish());

  early_sync reached(unsyncable, 100, &no_interruption);
  ASSERT_NO_ERROR(reached.start());
  EXPECT_NO_ERROR(reached.written(60));
  // Handed to the worker without waiting for it: its failure comes later.
  EXPECT_NO_ERROR(reached.written(40));
  EXPECT_EQ(reached.finish(), std::errc::bad_file_descriptor);
}

TEST(early_sync, a_failed_sync_is_reported_by_the_next_report_that_finds_it_done) {
  early_sync sync(unsyncable, 1, &no_interruption);
  ASSERT_NO_ERROR(sync.start());
  ASSERT_NO_ERROR(sync.written(1));
  std::error_code reported;
  // The worker's sync of a bad descriptor ends at once; the bound is for a
  // broken test.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !reported && std::chrono::steady_clock::now() < deadline;) {
    reported = sync.written(1);
    if (!reported) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(reported, std::errc::bad_file_descriptor);
  // Reported once: finishing afterwards only joins.
  EXPECT_NO_ERROR(sync.finish());
}

class early_sync_on_disk : public test_support::temp_dir_test {};

TEST_F(early_sync_on_disk, syncs_the_file_system_of_an_open_directory) {
  const int directory = ::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  test_support::write_file(path("file"), "data");
  {
    early_sync sync(directory, 1, &no_interruption);
    ASSERT_NO_ERROR(sync.start());
    for (int i = 0; i < 50; ++i) EXPECT_NO_ERROR(sync.written(1));
    EXPECT_NO_ERROR(sync.finish());
  }
  // An owner that goes with a sync under way waits for it and joins.
  {
    early_sync sync(directory, 1, &no_interruption);
    ASSERT_NO_ERROR(sync.start());
    EXPECT_NO_ERROR(sync.written(1));
  }
  ::close(directory);
}

}  // namespace
