#include "core/direct_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

/// A buffer aligned to `alignment`, as the download's pool buffers are.
class aligned_buffer {
 public:
  aligned_buffer(std::size_t size, std::size_t alignment)
      : alignment_(alignment),
        data_(static_cast<char*>(::operator new[](size, std::align_val_t(alignment)))) {}
  ~aligned_buffer() { ::operator delete[](data_, std::align_val_t(alignment_)); }
  aligned_buffer(const aligned_buffer&) = delete;
  aligned_buffer& operator=(const aligned_buffer&) = delete;
  [[nodiscard]] char* data() const { return data_; }

 private:
  std::size_t alignment_;
  char* data_;
};

/// Reproducible bytes in which no block repeats another.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

bool direct_flag_set(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

/// Runs each case in the temporary directory's file system and on tmpfs
/// (/dev/shm), whose support of direct writes differs between kernels.
class direct_writer_test : public test_support::temp_dir_test {
 protected:
  [[nodiscard]] std::vector<std::string> directories() const {
    std::vector<std::string> found{path()};
    if (!tmpfs_.path().empty()) found.push_back(tmpfs_.path());
    return found;
  }

  static int open_file(const std::string& file) {
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  test_support::tmpfs_directory tmpfs_;
};

TEST_F(direct_writer_test, writes_the_same_bytes_aligned_or_not_and_the_aligned_middle_directly) {
  // In units of the file system's alignment `a`: the bytes the file holds
  // already, and the writes that follow, each at the file's end from a
  // buffer whose address is `memory_offset` past an aligned one.
  struct write_t {
    std::size_t blocks;
    std::size_t extra;  ///< bytes beyond the whole blocks
  };
  const struct {
    const char* name;
    std::size_t existing;  ///< bytes, not blocks
    std::size_t memory_offset;
    std::vector<write_t> writes;
    std::size_t direct_blocks;  ///< where direct writes are allowed
  } cases[] = {
      {"whole blocks, then a tail", 0, 0, {{16, 0}, {16, 0}, {2, 100}}, 34},
      {"a short head after a resumed end, then whole blocks",
       1000,
       0,
       {{0, 0}, {16, 0}, {1, 7}},
       17},
      {"one write across the head, from a buffer aligned as the file", 1000, 1000, {{8, 0}}, 7},
      {"a buffer aligned otherwise than the file", 0, 1, {{8, 0}}, 0},
      {"less than a block", 0, 0, {{0, 100}}, 0},
  };
  for (const std::string& directory : directories()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(directory + ": " + c.name);
      const std::string file = directory + "/file";
      const int fd = open_file(file);
      ASSERT_GE(fd, 0);
      core::fs::direct_writer writer(fd, core::fs::write_path::direct_where_allowed);
      const std::size_t a = writer.alignment();
      ASSERT_EQ(core::fs::direct_io_alignment(fd), a);

      std::size_t total = c.existing;
      for (const write_t& w : c.writes) total += w.blocks * a + w.extra;
      // The short head of the second case ends at the next aligned offset.
      if (c.writes.front().blocks == 0 && c.writes.front().extra == 0) total += a - c.existing % a;
      const std::string expected = pattern(total);
      ASSERT_EQ(::pwrite(fd, expected.data(), c.existing, 0), static_cast<ssize_t>(c.existing));

      const aligned_buffer buffer(total + 2 * a, a);
      std::size_t offset = c.existing;
      for (const write_t& w : c.writes) {
        std::size_t size = w.blocks * a + w.extra;
        if (size == 0) size = a - offset % a;
        char* data = buffer.data() + c.memory_offset;
        expected.copy(data, size, offset);
        ASSERT_FALSE(writer.write_at(offset, data, size));
        offset += size;
      }
      ASSERT_EQ(offset, total);
      if (writer.direct()) {
        EXPECT_EQ(writer.direct_bytes(), c.direct_blocks * a);
      } else {
        EXPECT_EQ(writer.direct_bytes(), 0u);
      }
      // Back to buffered: the descriptor reads and writes as before.
      ASSERT_FALSE(writer.buffered());
      EXPECT_FALSE(direct_flag_set(fd));
      char first = 0;
      ASSERT_EQ(::pread(fd, &first, 1, 1), 1);
      EXPECT_EQ(first, expected[1]);
      ASSERT_EQ(::close(fd), 0);
      EXPECT_EQ(test_support::read_file(file), expected);
    }
  }
}

TEST_F(direct_writer_test, a_refusal_writes_through_the_page_cache) {
  const std::string bytes = pattern(3 * 4096);
  const aligned_buffer buffer(bytes.size(), 4096);
  bytes.copy(buffer.data(), bytes.size());

  // A device that does not take O_DIRECT at all.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  {
    core::fs::direct_writer writer(null, core::fs::write_path::direct_where_allowed);
    EXPECT_FALSE(writer.write_at(0, buffer.data(), bytes.size()));
    EXPECT_FALSE(writer.direct());
    EXPECT_EQ(writer.direct_bytes(), 0u);
  }
  ::close(null);

  // A file system that takes the flag but not a write at an offset it
  // cannot align to (an alignment of 1 claimed): the bytes arrive all the
  // same, through the cache where the write was refused.
  const std::string file = path("file");
  const int fd = open_file(file);
  ASSERT_GE(fd, 0);
  {
    core::fs::direct_writer writer(fd, core::fs::write_path::direct_where_allowed, 1);
    ASSERT_FALSE(writer.write_at(0, buffer.data(), 1));
    ASSERT_FALSE(writer.write_at(1, buffer.data() + 1, bytes.size() - 1));
    if (!writer.direct()) {
      EXPECT_EQ(writer.direct_bytes(), 0u);
    }
  }
  // The destructor leaves the descriptor as it found it.
  EXPECT_FALSE(direct_flag_set(fd));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(test_support::read_file(file), bytes);
}

TEST_F(direct_writer_test, the_page_cache_path_never_sets_the_flag) {
  const std::string file = path("file");
  const int fd = open_file(file);
  ASSERT_GE(fd, 0);
  const std::string bytes = pattern(8 * 4096);
  const aligned_buffer buffer(bytes.size(), 4096);
  bytes.copy(buffer.data(), bytes.size());
  core::fs::direct_writer writer(fd, core::fs::write_path::page_cache);
  ASSERT_FALSE(writer.write_at(0, buffer.data(), bytes.size()));
  EXPECT_FALSE(writer.direct());
  EXPECT_EQ(writer.direct_bytes(), 0u);
  EXPECT_FALSE(direct_flag_set(fd));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(test_support::read_file(file), bytes);
}

}  // namespace
