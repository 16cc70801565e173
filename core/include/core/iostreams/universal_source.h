// A seekable source of any kind behind two functions, so that a reader can
// take its input by value. It refers to the wrapped object, which must
// outlive it; it is moved into its user, not shared.
#pragma once

#include <concepts>
#include <functional>
#include <ios>
#include <type_traits>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

namespace core::iostreams {

class universal_source {
 public:
  using char_type = char;
  struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};
  using read_function = std::function<std::streamsize(char*, std::streamsize)>;
  using seek_function =
      std::function<std::streampos(boost::iostreams::stream_offset, std::ios_base::seekdir)>;

  /// Wraps anything with Boost's read and seek members (a file_source_t).
  template <class Source>
  requires(!std::same_as<std::remove_cvref_t<Source>, universal_source>) explicit universal_source(
      Source& source)
      : read_(
            [&source](char* buffer, std::streamsize count) { return source.read(buffer, count); }),
        seek_([&source](boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
          return std::streampos(source.seek(offset, way));
        }) {}

  /// Bytes read, or -1 at the end (or on failure).
  std::streamsize read(char* buffer, std::streamsize count) { return read_(buffer, count); }
  /// The new position, or -1.
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
    return seek_(offset, way);
  }

 private:
  read_function read_;
  seek_function seek_;
};

}  // namespace core::iostreams
