// A window [offset, offset + length) of a seekable source, itself a
// seekable source whose positions count from the window's start. A length
// of -1 leaves the end open (up to the end of the source).
//
// The constructor positions the source at the window's start, so build the
// restriction after any other use of the source, or seek it to 0 before
// reading. It refers to the source, which must outlive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ios>
#include <stdexcept>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

namespace core::iostreams {

template <class Source>
class restriction {
 public:
  using char_type = char;
  struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

  /// Throws std::runtime_error "bad offset" for a length below -1 or when
  /// the source cannot be positioned at `offset`.
  restriction(Source& source, std::int64_t offset, std::int64_t length)
      : source_(&source), begin_(offset), end_(length == -1 ? -1 : offset + length) {
    if (length < -1) throw std::runtime_error("bad offset");
    if (std::streamoff(source.seek(offset, std::ios_base::beg)) == -1) {
      throw std::runtime_error("bad offset");
    }
    position_ = offset;
  }

  /// Bytes read, or -1 at the end of the window.
  std::streamsize read(char* buffer, std::streamsize count) {
    if (end_ != -1) count = std::min<std::streamsize>(count, end_ - position_);
    if (count <= 0) return -1;
    const std::streamsize result = source_->read(buffer, count);
    if (result != -1) position_ += result;
    return result;
  }

  /// The new position relative to the window's start, or -1 outside it.
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
    if (way == std::ios_base::end && end_ == -1) {
      const std::streamoff result = source_->seek(offset, std::ios_base::end);
      if (result == -1) return -1;
      position_ = result;
      return result < begin_ ? std::streampos(-1) : std::streampos(result - begin_);
    }
    std::int64_t target = position_;
    if (way == std::ios_base::beg) target = begin_ + offset;
    if (way == std::ios_base::cur) target = position_ + offset;
    if (way == std::ios_base::end) target = end_ + offset;
    if (target < begin_ || (end_ != -1 && target > end_)) return -1;
    const std::streamoff result = source_->seek(target, std::ios_base::beg);
    if (result == -1) return -1;
    position_ = result;
    return result - begin_;
  }

 private:
  Source* source_;
  std::int64_t begin_;
  std::int64_t end_;
  std::int64_t position_ = 0;
};

}  // namespace core::iostreams
