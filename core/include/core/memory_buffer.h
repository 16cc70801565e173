// Read access to the whole contents of a file as one contiguous byte range.
//
// Large regular files are mapped; small files, pipes and pseudo-files are
// read into a single heap block that also holds the buffer's name. The
// factories never throw for I/O problems: they return the owner or the
// error (core/error_code.h), ENOMEM when memory is short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/error_code.h"
#include "core/twine.h"

namespace core {

/// A whole file held read-only. The byte at end() is a readable NUL for heap
/// buffers and whenever a NUL terminator was requested; a mapped buffer
/// loaded without one may end exactly where its mapping ends, so parsers
/// must stop at end() rather than at a terminator.
class memory_buffer {
 public:
  enum kind { kind_malloc = 0, kind_mmap = 1 };

  virtual ~memory_buffer();
  memory_buffer(const memory_buffer&) = delete;
  memory_buffer& operator=(const memory_buffer&) = delete;
  /// The name given at creation (the path for file buffers).
  [[nodiscard]] virtual std::string_view buffer_identifier() const { return "Unknown buffer"; }
  [[nodiscard]] virtual kind buffer_kind() const = 0;

  [[nodiscard]] const char* begin() const { return start_; }
  [[nodiscard]] const char* end() const { return end_; }
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(end_ - start_); }
  [[nodiscard]] std::string_view text() const { return {start_, size()}; }

 protected:
  memory_buffer() = default;
  void init(const char* start, const char* end) {
    start_ = start;
    end_ = end;
  }

 private:
  const char* start_ = nullptr;
  const char* end_ = nullptr;
};

/// A heap buffer whose bytes may be written (used for fresh buffers).
class writable_memory_buffer : public memory_buffer {
 public:
  char* data() { return const_cast<char*>(begin()); }
};

/// A buffer whose writes go through to the file (no factory creates one).
class write_through_memory_buffer : public memory_buffer {
 public:
  char* data() { return const_cast<char*>(begin()); }
};

/// A non-owning (data, size, name) view of a buffer; must not outlive it.
class memory_buffer_ref {
 public:
  memory_buffer_ref() = default;
  memory_buffer_ref(std::string_view data, std::string_view identifier)
      : data_(data), identifier_(identifier) {}
  explicit memory_buffer_ref(const memory_buffer& buffer)
      : data_(buffer.text()), identifier_(buffer.buffer_identifier()) {}

  [[nodiscard]] const char* begin() const { return data_.data(); }
  [[nodiscard]] const char* end() const { return data_.data() + data_.size(); }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] std::string_view text() const { return data_; }
  [[nodiscard]] std::string_view identifier() const { return identifier_; }

 private:
  std::string_view data_;
  std::string_view identifier_;
};

/// An owner of a whole-file buffer, or the error that prevented it.
using buffer_result = result<std::unique_ptr<memory_buffer>>;

/// Opens `path` for reading and loads it whole (mapped or read, see
/// memory_buffer.cpp for the mapping rule). The identifier is `path`.
[[nodiscard]] buffer_result get_file(const twine& path, unsigned open_flags = 0,
                                     bool requires_null_terminator = true,
                                     bool is_volatile = false);

/// Loads `map_size` bytes from `offset` of an open descriptor (-1 sizes:
/// the whole file); does not close the descriptor.
[[nodiscard]] buffer_result get_open_file(int fd, const twine& name, std::int64_t file_size = -1,
                                          std::int64_t map_size = -1, std::int64_t offset = 0,
                                          bool requires_null_terminator = true,
                                          bool is_volatile = false);

/// Reads `path` to its end with read(2), never mapping and never trusting
/// the size (for /proc files and FIFOs).
[[nodiscard]] buffer_result get_file_as_stream(const twine& path);

/// A heap buffer of `size` bytes with unspecified contents and a trailing
/// NUL; null when memory is short.
[[nodiscard]] std::unique_ptr<writable_memory_buffer> get_new_uninitialized(std::size_t size,
                                                                            const twine& name);

/// A heap buffer holding a copy of `data`; ENOMEM when memory is short.
[[nodiscard]] buffer_result get_mem_buffer_copy(std::string_view data, const twine& name);

}  // namespace core
