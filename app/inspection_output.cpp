#include "app/inspection_output.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <fmt/core.h>

#include "app/interruption.h"
#include "core/error_code.h"
#include "core/system_error.h"
#include "core/utf8.h"

namespace cli {

namespace {

/// The length of the UTF-8 sequence that `lead` starts (1 for a byte that
/// starts none, which is then shown escaped).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

/// Whether the code point `sequence` is a C1 control character (U+0080 to
/// U+009F): terminals act on those too.
bool is_c1_control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) < 0xa0;
}

std::string hex(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size() * 2);
  for (const char c : bytes) result += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return result;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      result += "\\\\";
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7f) {
      result += text[i++];
      continue;
    }
    const std::size_t length = sequence_length(byte);
    const std::string_view sequence = text.substr(i, length);
    if (byte >= 0x80 && sequence.size() == length && core::is_valid_utf8(sequence) &&
        !is_c1_control(sequence)) {
      result += sequence;
      i += length;
      continue;
    }
    result += fmt::format("\\x{:02x}", byte);
    ++i;
  }
  return result;
}

void put_text(nlohmann::ordered_json& object, const std::string& key, std::string_view text) {
  if (core::is_valid_utf8(text)) {
    object[key] = std::string(text);
  } else {
    object[key + "_hex"] = hex(text);
  }
}

void print_json_line(const nlohmann::ordered_json& object) { fmt::print("{}\n", object.dump()); }

void finish_output() {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  const int error = errno;
  throw_if_interrupted();
  if (failed) {
    core::throw_system_error(core::errno_code(error != 0 ? error : EIO),
                             "Failed to write to standard output");
  }
}

}  // namespace cli
