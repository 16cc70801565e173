/*
 * Checks a memory region that is mapped in whole 2 MiB units, owned by one object at a time and
 * meant for huge pages. map() fills the region passed to it and returns an error that tests false
 * on success, hence the ASSERT_FALSE around each call. Mapping into a region that already holds
 * memory replaces it. Whether huge pages apply is read back from the kernel through
 * /proc/self/smaps.
 */
#include "core/buffer_region.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace {

constexpr std::size_t two_mib = std::size_t{2} << 20;

std::string read_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The "THPeligible" value of the mapping that starts at `start`, from
/// /proc/self/smaps; -1 when there is none.
int huge_page_eligibility(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream prefix;
  prefix << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line looks like "7f00-7f20 rw-p ...": a hex digit first, and a dash before
    // the first space. Attribute lines such as "Size: 4 kB" fail this test.
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') &&
        std::isxdigit(static_cast<unsigned char>(line[0])) != 0) {
      // Set anew at each mapping's first line, so a THPeligible value of a neighbour is not taken
      // for this one.
      inside = line.rfind(prefix.str(), 0) == 0;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return std::stoi(line.substr(std::strlen("THPeligible:")));
    }
  }
  return -1;
}

TEST(buffer_region, is_aligned_rounded_up_zeroed_and_writable_throughout) {
  // 1 byte and 1.5 MiB both round up to 2 MiB, and 2 MiB + 1 rounds up to 4 MiB.
  for (const std::size_t size : {std::size_t{1}, std::size_t{3} * 512 * 1024, two_mib + 1}) {
    SCOPED_TRACE(size);
    core::buffer_region region;
    ASSERT_FALSE(core::buffer_region::map(size, region));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.data()) % two_mib, 0U);
    EXPECT_EQ(region.size() % two_mib, 0U);
    EXPECT_GE(region.size(), size);
    EXPECT_LT(region.size() - size, two_mib);
    EXPECT_EQ(region.data()[0], 0);
    EXPECT_EQ(region.data()[region.size() - 1], 0);
    std::memset(region.data(), 0x5a, region.size());
    EXPECT_EQ(region.data()[region.size() - 1], 0x5a);
  }
}

TEST(buffer_region, moves_ownership_and_maps_nothing_for_zero_bytes) {
  core::buffer_region first;
  ASSERT_FALSE(core::buffer_region::map(4096, first));
  char* const data = first.data();

  core::buffer_region second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0U);
  EXPECT_EQ(second.data(), data);
  // Marks the memory through the old pointer; reading the 1 back from third shows that the mapping
  // itself moved, not a copy.
  data[0] = 1;

  core::buffer_region third;
  ASSERT_FALSE(core::buffer_region::map(4096, third));
  third = std::move(second);  // unmaps what third held
  EXPECT_EQ(third.data(), data);
  EXPECT_EQ(third.data()[0], 1);

  ASSERT_FALSE(core::buffer_region::map(0, third));  // unmaps data
  EXPECT_EQ(third.data(), nullptr);
  EXPECT_EQ(third.size(), 0U);
}

// What the region is for: filled with one fault per 2 MiB where the
// system offers huge pages on request.
TEST(buffer_region, asks_for_huge_pages) {
  const std::string setting = read_file("/sys/kernel/mm/transparent_hugepage/enabled");
  // The kernel puts brackets around the setting in force. An empty string means the file could not
  // be read.
  if (setting.find("[never]") != std::string::npos || setting.empty()) {
    GTEST_SKIP() << "transparent huge pages are off on this system";
  }
  core::buffer_region region;
  ASSERT_FALSE(core::buffer_region::map(1, region));
  EXPECT_EQ(huge_page_eligibility(region.data()), 1);
}

TEST(buffer_region, refuses_a_size_that_cannot_be_mapped) {
  core::buffer_region region;
  // Rounding this size up to 2 MiB would wrap around to 0, and 0 bytes is a request that succeeds,
  // so the overflow has to be caught before mapping.
  EXPECT_EQ(core::buffer_region::map(SIZE_MAX - 1, region), std::errc::not_enough_memory);
  EXPECT_EQ(region.data(), nullptr);
}

}  // namespace
