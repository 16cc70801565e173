#include "core/memory_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "core/error_code.h"
#include "core/fs.h"
#include "core/small_vector.h"
#include "core/unique_fd.h"

namespace core {

memory_buffer::~memory_buffer() = default;

namespace {

/// Files below this size stay on the heap: mapping them would fragment the
/// address space for little gain.
constexpr std::size_t min_mapped_size = 4 * 4096;
constexpr std::size_t stream_chunk = 16384;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

constexpr std::size_t align_up(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

/// The characters that follow an object in its allocation (its name).
template <class Object>
std::string_view trailing_name(const Object* object) {
  return reinterpret_cast<const char*>(object + 1);
}

/// Copies `name` and its NUL right after an object of size `object_size`
/// at `block`.
void store_name(void* block, std::size_t object_size, std::string_view name) {
  char* text = static_cast<char*>(block) + object_size;
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
}

/// Heap buffer: the object, its name, then the data, in one allocation.
template <class Base>
class memory_buffer_mem final : public Base {
 public:
  memory_buffer_mem(const char* start, const char* end) { this->init(start, end); }

  [[nodiscard]] std::string_view buffer_identifier() const override { return trailing_name(this); }
  [[nodiscard]] memory_buffer::kind buffer_kind() const override {
    return memory_buffer::kind_malloc;
  }

  // The object sits at the start of a raw allocation that also holds the
  // name and the data; deleting it releases the whole block.
  static void operator delete(void* block) { ::operator delete(block); }
};

/// A read-only mapping of a file.
class mapped_file_region {
 public:
  mapped_file_region() = default;
  mapped_file_region(const mapped_file_region&) = delete;
  mapped_file_region& operator=(const mapped_file_region&) = delete;
  ~mapped_file_region() {
    // munmap fails only for a range that was never mapped.
    if (mapping_ != nullptr) (void)::munmap(mapping_, size_);
  }

  /// Maps `size` bytes at `offset` (a multiple of the page size).
  [[nodiscard]] std::error_code map(int fd, std::uint64_t size, std::uint64_t offset) {
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) return last_errno_code();
    mapping_ = mapping;
    size_ = size;
    return {};
  }

  [[nodiscard]] const char* data() const { return static_cast<const char*>(mapping_); }

 private:
  std::uint64_t size_ = 0;
  void* mapping_ = nullptr;
};

/// Mapped file: the object, then its name, in one allocation.
template <class Base>
class memory_buffer_mmap_file final : public Base {
 public:
  /// Maps `length` bytes from `offset`; check error() before use.
  memory_buffer_mmap_file(int fd, std::uint64_t length, std::uint64_t offset) {
    const std::uint64_t delta = offset % page_size();
    error_ = region_.map(fd, length + delta, offset - delta);
    if (!error_) {
      const char* start = region_.data() + delta;
      this->init(start, start + length);
    }
  }

  [[nodiscard]] std::error_code error() const { return error_; }
  [[nodiscard]] std::string_view buffer_identifier() const override { return trailing_name(this); }
  [[nodiscard]] memory_buffer::kind buffer_kind() const override {
    return memory_buffer::kind_mmap;
  }

  static void operator delete(void* block) { ::operator delete(block); }

 private:
  mapped_file_region region_;
  std::error_code error_;
};

/// The mapping rule: map large files whose mapping ends in a readable NUL
/// whenever the caller needs one.
bool should_map(int fd, std::int64_t file_size, std::size_t map_size, std::uint64_t offset,
                bool requires_null_terminator, bool is_volatile) {
  // A file that changes size could leave the terminator outside the mapping.
  if (is_volatile && requires_null_terminator) return false;
  if (map_size < min_mapped_size || map_size < page_size()) return false;
  if (!requires_null_terminator) return true;
  if (file_size == -1) {
    fs::file_status st;
    if (fs::status(fd, st)) return false;
    file_size = static_cast<std::int64_t>(st.size);
  }
  if (offset + map_size != static_cast<std::uint64_t>(file_size)) return false;
  // Only a partial last page has zero bytes after the end of the file.
  return static_cast<std::uint64_t>(file_size) % page_size() != 0;
}

std::unique_ptr<memory_buffer> try_map(int fd, const twine& name, std::size_t map_size,
                                       std::uint64_t offset) {
  using mapped = memory_buffer_mmap_file<memory_buffer>;
  small_vector<char, 128> name_buffer;
  const std::string_view text = name.to_string_ref(name_buffer);
  void* block = ::operator new(sizeof(mapped) + text.size() + 1, std::nothrow);
  if (block == nullptr) return nullptr;
  store_name(block, sizeof(mapped), text);
  std::unique_ptr<mapped> buffer(::new (block) mapped(fd, map_size, offset));
  if (buffer->error()) return nullptr;
  return buffer;
}

buffer_result read_descriptor(int fd, const twine& name, std::size_t size, std::uint64_t offset) {
  std::unique_ptr<writable_memory_buffer> buffer = get_new_uninitialized(size, name);
  if (!buffer) return errno_code(ENOMEM);
  char* next = buffer->data();
  std::size_t missing = size;
  while (missing > 0) {
    std::size_t count = 0;
    if (auto ec = fs::read_native_file_slice(fd, next, missing, offset, count)) return ec;
    if (count == 0) {
      // The file became shorter since its size was taken.
      std::memset(next, 0, missing);
      break;
    }
    next += count;
    missing -= count;
    offset += count;
  }
  return std::unique_ptr<memory_buffer>(std::move(buffer));
}

/// Reads a descriptor to its end, never trusting a size (pipes, /proc).
buffer_result read_as_stream(int fd, const twine& name) {
  small_vector<char, stream_chunk> contents;
  for (;;) {
    contents.reserve(contents.size() + stream_chunk);
    std::size_t count = 0;
    if (auto ec = fs::read_native_file(fd, contents.end(), stream_chunk, count)) return ec;
    if (count == 0) break;
    contents.set_size(contents.size() + count);
  }
  return get_mem_buffer_copy(as_string_view(contents), name);
}

}  // namespace

buffer_result get_file(const twine& path, unsigned open_flags, bool requires_null_terminator,
                       bool is_volatile) {
  int opened = -1;
  if (auto ec = fs::open_file_for_read(path, opened, open_flags)) return ec;
  const unique_fd fd(opened);
  return get_open_file(fd.get(), path, -1, -1, 0, requires_null_terminator, is_volatile);
}

buffer_result get_open_file(int fd, const twine& name, std::int64_t file_size,
                            std::int64_t map_size, std::int64_t offset,
                            bool requires_null_terminator, bool is_volatile) {
  if (map_size == -1) {
    if (file_size == -1) {
      fs::file_status st;
      if (auto ec = fs::status(fd, st)) return ec;
      // Pipes have no size, and pseudo-files such as those under /proc
      // claim to be empty regular files.
      const bool sized = st.type == fs::file_type::block_file ||
                         (st.type == fs::file_type::regular_file && st.size != 0);
      if (!sized) return read_as_stream(fd, name);
      file_size = static_cast<std::int64_t>(st.size);
    }
    map_size = file_size;
  }
  const auto size = static_cast<std::size_t>(map_size);
  const auto start = static_cast<std::uint64_t>(offset);
  if (should_map(fd, file_size, size, start, requires_null_terminator, is_volatile)) {
    if (auto mapped = try_map(fd, name, size, start)) return mapped;
    // A failed mapping is no error: the bytes are read instead.
  }
  return read_descriptor(fd, name, size, start);
}

buffer_result get_file_as_stream(const twine& path) {
  int opened = -1;
  if (auto ec = fs::open_file_for_read(path, opened)) return ec;
  const unique_fd fd(opened);
  return read_as_stream(fd.get(), path);
}

std::unique_ptr<writable_memory_buffer> get_new_uninitialized(std::size_t size, const twine& name) {
  using heap = memory_buffer_mem<writable_memory_buffer>;
  small_vector<char, 128> name_buffer;
  const std::string_view text = name.to_string_ref(name_buffer);
  // The data starts at the first 16-byte boundary after the name's NUL.
  const std::size_t data_offset = align_up(sizeof(heap) + text.size() + 1, 16);
  if (size > std::numeric_limits<std::size_t>::max() - data_offset - 1) return nullptr;
  void* block = ::operator new(data_offset + size + 1, std::nothrow);
  if (block == nullptr) return nullptr;
  store_name(block, sizeof(heap), text);
  char* start = static_cast<char*>(block) + data_offset;
  start[size] = '\0';
  return std::unique_ptr<writable_memory_buffer>(::new (block) heap(start, start + size));
}

buffer_result get_mem_buffer_copy(std::string_view data, const twine& name) {
  std::unique_ptr<writable_memory_buffer> buffer = get_new_uninitialized(data.size(), name);
  if (!buffer) return errno_code(ENOMEM);
  if (!data.empty()) std::memcpy(buffer->data(), data.data(), data.size());
  return std::unique_ptr<memory_buffer>(std::move(buffer));
}

}  // namespace core
