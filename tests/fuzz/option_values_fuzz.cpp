// Feeds arbitrary command lines to the install and cache commands' option
// parsing and value checks: the first byte picks the command, the rest is
// split at NUL bytes into arguments (no argument can hold one). Boost's
// parser errors are expected failures; a value check may only fail with
// one of its own messages, which name the option and never show the value.
// Beyond the sanitizers it checks, against a decoder of its own:
//   - a command line that passes holds valid UTF-8 (no NUL) in the proxy
//     server, user and password, the stream and the offline server, and no
//     control character in the three proxy values;
//   - a refusal names the first option, in the order of the checks, whose
//     value breaks a rule, and says which rule.
// Arguments that ask for help are left out: they only print the usage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/optional.hpp>
#include <boost/program_options/errors.hpp>

#include "app/command_options.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

/// Well-formed UTF-8 without NUL, decoded code point by code point.
bool decodes_as_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t point = lead;
    char32_t smallest = 0;
    if (lead >= 0xF0) {
      length = 4, point = lead & 0x07u, smallest = 0x10000;
    } else if (lead >= 0xE0) {
      length = 3, point = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xC0) {
      length = 2, point = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0x80) {
      return false;
    }
    if (lead >= 0xF8 || text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80) return false;
      point = point << 6 | (next & 0x3Fu);
    }
    if (point == 0 || point < smallest || point > 0x10FFFF) return false;
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct checked_value_t {
  const char* option;
  const boost::optional<std::string>* value;
  bool refuses_controls;
};

/// The message the checks must give for `options`, empty when they must
/// pass.
std::string expected_refusal(const cli::command_options& options) {
  const checked_value_t checked[] = {
      {"--proxy-server", &options.proxy_server, true},
      {"--proxy-user", &options.proxy_user, true},
      {"--proxy-password", &options.proxy_password, true},
      {"--stream", &options.stream, false},
      {"--offline-server", &options.offline_server, false},
  };
  for (const auto& [option, value, refuses_controls] : checked) {
    if (!*value) continue;
    if (!decodes_as_utf8(**value))
      return std::string("The value of ") + option + " is not valid UTF-8";
    if (refuses_controls && has_control_character(**value))
      return std::string("The value of ") + option + " holds a control character";
  }
  return {};
}

/// Any dashes and then an h: what Boost's parser may take for --help.
bool asks_for_help(std::string_view argument) {
  const std::size_t name = argument.find_first_not_of('-');
  return name != 0 && name != std::string_view::npos && argument[name] == 'h';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = (data[0] & 1) != 0 ? cli::command_kind::cache : cli::command_kind::install;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> arguments{"fennik",
                                     kind == cli::command_kind::cache ? "cache" : "install"};
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('\0', start), rest.size());
    arguments.emplace_back(rest.substr(start, end - start));
    if (asks_for_help(arguments.back())) return 0;
    start = end + 1;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  cli::command_options options;
  try {
    check(cli::parse_command_line(kind, static_cast<int>(argv.size() - 1), argv.data(), options));
  } catch (const boost::program_options::error&) {
    return 0;
  } catch (const std::runtime_error& e) {
    const std::string expected = expected_refusal(options);
    check(!expected.empty() && e.what() == expected);
    return 0;
  }
  check(expected_refusal(options).empty());
  return 0;
}
