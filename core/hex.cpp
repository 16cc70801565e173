#include "core/hex.h"

namespace core {
namespace {

constexpr char digits[] = "0123456789abcdef";

int digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

}  // namespace

void append_lower_hex(std::string& out, std::string_view bytes) {
  // One resize, then the digits in place: digests are written per file.
  const std::size_t begin = out.size();
  out.resize(begin + 2 * bytes.size());
  char* digit = out.data() + begin;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    *digit++ = digits[byte >> 4];
    *digit++ = digits[byte & 15];
  }
}

std::string to_lower_hex(std::string_view bytes) {
  std::string text;
  append_lower_hex(text, bytes);
  return text;
}

std::string to_lower_hex(const void* data, std::size_t size) {
  return to_lower_hex(std::string_view(static_cast<const char*>(data), size));
}

bool parse_lower_hex(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit_value(hex[i]);
    const int low = digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high << 4 | low);
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t digits_wanted) {
  if (text.size() != digits_wanted) return false;
  for (const char c : text) {
    if (digit_value(c) < 0) return false;
  }
  return true;
}

}  // namespace core
