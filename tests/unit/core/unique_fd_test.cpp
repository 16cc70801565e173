/*
 * Checks that a descriptor has one owner that closes it once, and that release, duplication and
 * close errors behave as callers expect. Open descriptors are recognised by asking the kernel.
 */
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

// Tells only that the number is in use; a closed number that was opened again also counts.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

core::unique_fd open_null() { return core::unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(unique_fd, one_owner_closes_once) {
  core::unique_fd first = open_null();
  const int fd = first.get();
  ASSERT_TRUE(is_open(fd));

  core::unique_fd second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), fd);

  // The new descriptor is opened while the old one is still held, so it cannot get the same number
  // and hide the close.
  second = open_null();
  EXPECT_FALSE(is_open(fd)) << "the replaced descriptor is closed";

  const int kept = second.get();
  // The result is an error code, so false means success.
  EXPECT_FALSE(second.close());
  EXPECT_FALSE(second);
  EXPECT_FALSE(is_open(kept));
  EXPECT_FALSE(second.close()) << "closing nothing succeeds";
}

TEST(unique_fd, a_released_descriptor_stays_open_and_errors_are_reported) {
  core::unique_fd owner = open_null();
  const int fd = owner.release();
  EXPECT_FALSE(owner);
  EXPECT_TRUE(is_open(fd));

  core::unique_fd duplicate = core::duplicate_descriptor(fd);
  ASSERT_TRUE(duplicate);
  EXPECT_NE(duplicate.get(), fd);
  EXPECT_EQ(::fcntl(duplicate.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // After release the test has to close the descriptor itself. The second close finds the number
  // unused and reports it.
  EXPECT_FALSE(core::close_descriptor(fd));
  EXPECT_EQ(core::close_descriptor(fd), std::errc::bad_file_descriptor);
}

}  // namespace
