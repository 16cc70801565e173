/*
 * Checks how files and in-memory bytes become memory buffers: which inputs are mapped and which
 * are put on the heap, what follows the last byte, and how failures are reported. The file tests
 * write known bytes to a temporary directory, load them whole, as a slice or as a stream, and
 * compare the kind, text and name of the buffer. A load yields either a buffer or an error code,
 * so results are checked before they are dereferenced. The last tests build heap buffers directly
 * and cover a buffer type that gives no name.
 */
#include "core/memory_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "core/fs.h"
#include "support/test_support.h"

namespace {

using test_support::write_file;

/// Distinct bytes, so that a misplaced offset shows.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // The letters repeat every 23 bytes, which does not divide the page size. An offset wrong by one
  // 4096-byte page therefore shows: byte 0 is a, but byte 4096 is c, as 4096 % 23 is 2.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Tests that need no directory use the suite name memory_buffer instead, since GoogleTest does not
// let TEST and TEST_F share a suite.
class memory_buffer_test : public test_support::temp_dir_test {};

TEST_F(memory_buffer_test, small_files_go_to_the_heap_with_a_terminator) {
  const std::string file = path("small");
  write_file(file, pattern(100));

  auto buffer = core::get_file(file);
  ASSERT_TRUE(buffer) << buffer.error().message();
  EXPECT_EQ((*buffer)->buffer_kind(), core::memory_buffer::kind_malloc);
  EXPECT_EQ((*buffer)->text(), pattern(100));
  // end() is one past the text, so this reads the terminator, which text() does not include.
  EXPECT_EQ(*(*buffer)->end(), '\0');
  EXPECT_EQ((*buffer)->buffer_identifier(), file);

  const core::memory_buffer_ref ref(**buffer);
  EXPECT_EQ(ref.text(), pattern(100));
  EXPECT_EQ(ref.identifier(), file);
}

TEST_F(memory_buffer_test, large_files_are_mapped_when_a_terminator_can_follow) {
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_EQ(page, 4096) << "the sizes below assume 4 KiB pages";
  // 20000 bytes end inside the fifth page, and the system fills the other 480 bytes of that page
  // with zeros, which serve as terminator. 20480 is exactly five pages and has no such byte. 16383
  // is one byte short of four pages and goes to the heap. The volatile flag changes the outcome
  // only together with a required terminator.
  const struct {
    std::size_t size;
    bool requires_null_terminator;
    bool is_volatile;
    core::memory_buffer::kind expected;
  } cases[] = {
      {20000, false, false, core::memory_buffer::kind_mmap},
      {20000, true, false, core::memory_buffer::kind_mmap},
      {20480, false, false, core::memory_buffer::kind_mmap},
      // A page multiple has no zero byte after it inside the mapping.
      {20480, true, false, core::memory_buffer::kind_malloc},
      {20000, true, true, core::memory_buffer::kind_malloc},
      {20000, false, true, core::memory_buffer::kind_mmap},
      {16383, false, false, core::memory_buffer::kind_malloc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, terminator " << c.requires_null_terminator
                                    << ", volatile " << c.is_volatile);
    // Cases of equal size write the same file again. The mapping of the previous case is gone by
    // then, because its buffer lives only inside the loop body.
    const std::string file = path("file" + std::to_string(c.size));
    write_file(file, pattern(c.size));
    auto buffer = core::get_file(file, 0, c.requires_null_terminator, c.is_volatile);
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ((*buffer)->buffer_kind(), c.expected);
    EXPECT_TRUE((*buffer)->text() == pattern(c.size));
    EXPECT_EQ((*buffer)->buffer_identifier(), file);
    // Without the request nothing may be read at end(): for a mapping of 20480 bytes that address
    // lies outside it.
    if (c.requires_null_terminator) {
      EXPECT_EQ(*(*buffer)->end(), '\0');
    }
  }
}

TEST_F(memory_buffer_test, slices_of_an_open_file) {
  const std::string file = path("big");
  const std::string contents = pattern(65536);
  write_file(file, contents);
  int fd = -1;
  ASSERT_NO_ERROR(core::fs::open_file_for_read(file, fd));

  // The offset 5000 is not a page multiple, as mmap requires, so the mapping has to begin earlier
  // than the slice. With a terminator required, the slice up to 25000 is followed by file data
  // instead of a zero, and the two slices that end at 65536 end exactly with page 16.
  const struct {
    std::int64_t map_size;
    std::int64_t offset;
    bool requires_null_terminator;
    core::memory_buffer::kind expected;
  } cases[] = {
      {20000, 5000, false, core::memory_buffer::kind_mmap},
      {20000, 5000, true, core::memory_buffer::kind_malloc},  // not the end of the file
      {60536, 5000, true, core::memory_buffer::kind_malloc},  // ends on a page multiple
      {1000, 64536, true, core::memory_buffer::kind_malloc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.map_size << " at " << c.offset);
    auto buffer =
        core::get_open_file(fd, "slice", -1, c.map_size, c.offset, c.requires_null_terminator);
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ((*buffer)->buffer_kind(), c.expected);
    EXPECT_TRUE((*buffer)->text() == contents.substr(static_cast<std::size_t>(c.offset),
                                                     static_cast<std::size_t>(c.map_size)));
    // The name is only a label given by the caller; it need not be the path of the file.
    EXPECT_EQ((*buffer)->buffer_identifier(), "slice");
  }
  EXPECT_NO_ERROR(core::fs::close_file(fd));
}

TEST_F(memory_buffer_test, a_file_that_shrank_reads_as_its_old_size_with_a_zero_tail) {
  const std::string file = path("shrunk");
  write_file(file, pattern(100));
  int fd = -1;
  ASSERT_NO_ERROR(core::fs::open_file_for_read(file, fd));

  // The caller claims 250 bytes while the file holds 100, so the last 150 must read as zeros and
  // the terminator follows after byte 250.
  auto buffer = core::get_open_file(fd, file, /*file_size=*/250);
  // Closed before the buffer is looked at: the buffer must not need the descriptor, and a failed
  // assertion below cannot leak it.
  EXPECT_NO_ERROR(core::fs::close_file(fd));
  ASSERT_TRUE(buffer) << buffer.error().message();
  EXPECT_EQ((*buffer)->buffer_kind(), core::memory_buffer::kind_malloc);
  EXPECT_EQ((*buffer)->text(), pattern(100) + std::string(150, '\0'));
  EXPECT_EQ(*(*buffer)->end(), '\0');
}

TEST_F(memory_buffer_test, a_fifo_is_read_to_its_end) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than one read chunk, so that the collecting vector has to grow.
  const std::string contents = pattern(40000);

  for (const bool as_stream : {false, true}) {
    SCOPED_TRACE(as_stream ? "get_file_as_stream" : "get_file");
    // Opening a FIFO waits until the other end is opened too, so writer and reader need separate
    // threads.
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      // A write to a pipe may take only part of the data, so the loop goes on from where the last
      // one ended.
      for (std::size_t done = 0; done < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto buffer = as_stream ? core::get_file_as_stream(fifo) : core::get_file(fifo);
    // Joined before the assertion, which returns on failure; destroying a thread that is still
    // joinable would end the whole program.
    writer.join();
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ((*buffer)->buffer_kind(), core::memory_buffer::kind_malloc);
    EXPECT_TRUE((*buffer)->text() == contents);
    EXPECT_EQ(*(*buffer)->end(), '\0');
    EXPECT_EQ((*buffer)->buffer_identifier(), fifo);
  }
}

TEST_F(memory_buffer_test, proc_files_are_read_although_their_size_is_zero) {
  core::fs::file_status st;
  ASSERT_NO_ERROR(core::fs::status("/proc/self/status", st));
  // The rest proves something only if the reported size really is zero: a loader that relied on it
  // would return an empty buffer.
  ASSERT_EQ(st.size, 0u);

  auto streamed = core::get_file_as_stream("/proc/self/status");
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ((*streamed)->text().substr(0, 5), "Name:");

  auto loaded = core::get_file("/proc/self/status");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->text().substr(0, 5), "Name:");
}

// path() without a name is the temporary directory itself. "empty/x" uses a regular file as a
// directory, so that file must be written first.
TEST_F(memory_buffer_test, open_and_read_errors) {
  write_file(path("empty"), "");
  const struct {
    std::string path;
    std::errc expected;
  } cases[] = {
      {path("missing"), std::errc::no_such_file_or_directory},
      {path(), std::errc::is_a_directory},
      {path("empty/x"), std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = core::get_file(c.path);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.expected);
    // The comparison above would also hold for an equivalent code of the system category, so the
    // category is checked by identity.
    EXPECT_EQ(&loaded.error().category(), &std::generic_category());
    auto streamed = core::get_file_as_stream(c.path);
    EXPECT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), c.expected);
  }

  // An empty file is a success with size 0, not an error, and still has its terminator.
  auto empty = core::get_file(path("empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_EQ(*(*empty)->end(), '\0');
}

TEST(memory_buffer, heap_buffers_hold_name_and_data_in_one_block) {
  const std::string base = "config";
  // The length is given because the text contains a zero byte. The joined name is a temporary that
  // is gone after this statement, so the buffer must hold its own copy.
  auto buffer = core::get_mem_buffer_copy(std::string_view("a\0b", 3), base + ".info");
  ASSERT_TRUE(buffer);
  EXPECT_EQ((*buffer)->text(), std::string_view("a\0b", 3));
  EXPECT_EQ((*buffer)->buffer_identifier(), "config.info");
  EXPECT_EQ(*(*buffer)->end(), '\0');
  // The data starts on a 16-byte boundary after the object and its name.
  const auto* object = reinterpret_cast<const char*>(&**buffer);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*buffer)->begin()) % 16, 0u);
  // 11 is the length of "config.info"; being strictly greater leaves at least one more byte after
  // the name.
  EXPECT_GT((*buffer)->begin(), object + sizeof(core::memory_buffer) + 11);

  // The contents start out unset, so only the size and the terminator are checked before the first
  // write.
  auto fresh = core::get_new_uninitialized(5, "fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->size(), 5u);
  EXPECT_EQ(*fresh->end(), '\0');
  fresh->data()[0] = 'x';
  EXPECT_EQ(fresh->begin()[0], 'x');

  auto empty = core::get_mem_buffer_copy({}, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_EQ(*(*empty)->end(), '\0');
}

// Only 8 more bytes fit above this size, fewer than the object and its name take. An unchecked sum
// would wrap to a small number and the allocation could succeed with a block far too short.
TEST(memory_buffer, out_of_memory_is_reported_not_thrown) {
  // The block would need more bytes than a size can count.
  EXPECT_EQ(core::get_new_uninitialized(SIZE_MAX - 8, "too big"), nullptr);
}

TEST(memory_buffer, a_buffer_without_a_name_is_unknown) {
  struct anonymous_buffer : core::memory_buffer {
    // The constructor body runs after text_ has been filled. The range ends before the zero of the
    // literal, which stays at end() as terminator.
    anonymous_buffer() { init(text_, text_ + 2); }
    kind buffer_kind() const override { return kind_malloc; }
    const char text_[3] = "ab";
  } buffer;
  const core::memory_buffer_ref ref(buffer);
  EXPECT_EQ(ref.identifier(), "Unknown buffer");
  EXPECT_EQ(ref.text(), "ab");
}

}  // namespace
