#include "core/utf8.h"

#include <cstddef>

namespace core {

namespace {

bool in_range(const char* p, unsigned char low, unsigned char high) {
  const auto c = static_cast<unsigned char>(*p);
  return c >= low && c <= high;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const auto lead = static_cast<unsigned char>(*p);
    if (lead < 0x80) {
      if (lead == 0) return false;
      ++p;
      continue;
    }
    // The allowed range of the second byte depends on the lead byte; it is
    // what excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (!in_range(p + 1, low, high)) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (!in_range(p + i, 0x80, 0xBF)) return false;
    p += length;
  }
  return true;
}

}  // namespace core
