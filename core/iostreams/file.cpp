/*
 * Forwards device calls to a binary_file_t behind a shared pointer, so copies of a device use one
 * descriptor; failures after opening land in error_ instead of being thrown.
 */
#include "core/iostreams/file.h"

#include "core/iostreams/detail/binary_file.h"

namespace core::iostreams {

file_source_t::file_source_t(const twine& path, int mode)
    : file_(std::make_shared<detail::binary_file_t>(path, mode | om_read)) {}

file_source_t::file_source_t(unique_fd descriptor)
    : file_(std::make_shared<detail::binary_file_t>(std::move(descriptor), om_read)) {}

std::streamsize file_source_t::read(char* buffer, std::streamsize count) {
  // Answered here, as a 0 passed on below would come out as -1, the end of the file.
  if (count == 0) return 0;
  const std::streamsize result = file_->read(buffer, count, error_);
  return result > 0 ? result : -1;
}

std::streampos file_source_t::seek(boost::iostreams::stream_offset offset,
                                   std::ios_base::seekdir way) {
  // Where the size is known, a target past it fails: end plus 10 in 100 bytes gives -1.
  return file_->seek(offset, way, error_);
}

// The failure, if any, is kept in error().
void file_source_t::close() { (void)file_->close(error_); }

// Without om_truncate in `mode`, existing content stays and writing starts at its end.
file_sink_t::file_sink_t(const twine& path, int mode, unsigned permissions)
    : file_(std::make_shared<detail::binary_file_t>(path, mode | om_write, permissions)) {}

file_sink_t::file_sink_t(unique_fd descriptor)
    : file_(std::make_shared<detail::binary_file_t>(std::move(descriptor), om_write)) {}

std::streamsize file_sink_t::write(const char* buffer, std::streamsize count) {
  // One write(2), which may take fewer than `count` bytes.
  return file_->write(buffer, count, error_);
}

// The failure, if any, is kept in error().
void file_sink_t::close() { (void)file_->close(error_); }

}  // namespace core::iostreams
