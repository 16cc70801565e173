// Splits a fuzz input into the separate values that a target needs, so
// that every byte string can reach every field:
//   - a text is a length byte followed by that many bytes; a length byte of
//     255 is followed by a 16-bit big-endian length instead (for texts
//     longer than 254 bytes);
//   - an optional text is a presence byte (odd: present) and, when
//     present, a text;
//   - a number is its bytes, big-endian.
// Past the end of the input every read gives zero or an empty text, so
// that a short input is still a complete one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace fuzz {

class fields {
 public:
  fields(const std::uint8_t* data, std::size_t size) : next_(data), end_(data + size) {}

  std::uint8_t byte() { return next_ == end_ ? 0 : *next_++; }

  std::uint16_t number16() {
    const auto high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }

  bool flag() { return (byte() & 1) != 0; }

  std::string text() {
    std::size_t length = byte();
    if (length == 255) length = number16();
    length = std::min(length, static_cast<std::size_t>(end_ - next_));
    std::string result(reinterpret_cast<const char*>(next_), length);
    next_ += length;
    return result;
  }

  boost::optional<std::string> optional_text() {
    if (!flag()) return boost::none;
    return text();
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
};

}  // namespace fuzz
