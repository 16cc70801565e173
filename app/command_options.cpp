#include "app/command_options.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include "core/program_options.h"
#include "core/utf8.h"

namespace boost {

// A port is decimal digits only, at most 65535: the generic conversion
// would take "-1" as 65535.
void validate(boost::any& value, const std::vector<std::string>& tokens,
              boost::optional<std::uint16_t>*, int) {
  namespace po = boost::program_options;
  po::validators::check_first_occurrence(value);
  const std::string& token = po::validators::get_single_string(tokens);
  unsigned long port = 0;
  bool valid = !token.empty();
  for (const char c : token) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) {
      valid = false;
      break;
    }
  }
  if (!valid) throw po::invalid_option_value(token);
  value = boost::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

}  // namespace boost

namespace cli {

namespace po = boost::program_options;

namespace {

constexpr const char* install_usage =
    "Usage:\n  fennik install <install-location>"
    " [--stream=<string>]"
    " [--proxy-server=<string>]"
    " [--proxy-port=<number>]"
    "[--proxy-user=<string>]"
    " [--proxy-password=<string>]"
    " [--from-cache=<string>]"
    " [--offline-server=<string>]"
    " [--no-tracking]"
    "\n\n{}";

constexpr const char* cache_usage =
    "Usage:\n  fennik cache <cache-location>"
    " [--stream=<string>]"
    " [--proxy-server=<string>]"
    " [--proxy-port=<number>]"
    "[--proxy-user=<string>]"
    " [--proxy-password=<string>]"
    " [--no-tracking]"
    "\n\n{}";

constexpr const char* status_usage = "Usage:\n  fennik status <install-location> [--json]\n\n{}";

constexpr const char* verify_usage = "Usage:\n  fennik verify <install-location> [--json]\n\n{}";

/// status and verify: what they look at, and how they answer.
void declare_inspection_options(command_kind kind,
                                core::program_options::options_description& table,
                                command_options& values) {
  auto add = table.add_options();
  add("help,h", "Display this usage information and exit.");
  add("location", po::value(&values.location), "Installation location");
  add("json", po::bool_switch(&values.json),
      kind == command_kind::status ? "Print the answer as one JSON object."
                                   : "Print JSON Lines: one object per finding, then a summary.");
}

const char* usage_of(command_kind kind) {
  switch (kind) {
    case command_kind::install: return install_usage;
    case command_kind::cache: return cache_usage;
    case command_kind::status: return status_usage;
    case command_kind::verify: break;
  }
  return verify_usage;
}

bool is_inspection(command_kind kind) {
  return kind == command_kind::status || kind == command_kind::verify;
}

void declare_options(command_kind kind, core::program_options::options_description& table,
                     command_options& values) {
  const bool install = kind == command_kind::install;
  auto add = table.add_options();
  add("help,h", "Display this usage information and exit.");
  add("location", po::value(&values.location),
      install ? "Installation location" : "Preinstall cache file path");
  add("stream", po::value(&values.stream), "Package stream name");
  add("proxy-server", po::value(&values.proxy_server), "Server URL for local proxy");
  add("proxy-port", po::value(&values.proxy_port), "Network port for local proxy");
  add("proxy-user", po::value(&values.proxy_user), "User name for proxy authentication");
  add("proxy-password", po::value(&values.proxy_password), "Password for proxy authentication");
  if (install) {
    add("offline-server", po::value(&values.offline_server),
        "Hostname for local server instance used for offline processing");
  }
  add("no-tracking", po::bool_switch(&values.no_tracking), "Don't display progress bars.");
  if (install) add("from-cache", po::value(&values.from_cache), "Path to local cache file");
}

bool holds_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

enum class control_characters { allowed, refused };

/// Refuses a value that could not reach config.info, its read-back or the
/// proxy intact. The message names the option, never the value: it may be
/// a secret.
void check_value(const char* option, const boost::optional<std::string>& value,
                 control_characters controls) {
  if (!value) return;
  if (!core::is_valid_utf8(*value)) {
    throw std::runtime_error(fmt::format("The value of {} is not valid UTF-8", option));
  }
  if (controls == control_characters::refused && holds_control_character(*value)) {
    throw std::runtime_error(fmt::format("The value of {} holds a control character", option));
  }
}

void take_proxy_password_from_environment(command_options& options) {
  // The option wins: the variable is then not even checked.
  if (options.proxy_password) return;
  const char* value = std::getenv(proxy_password_variable);
  // Empty is unset, as for every other FENNIK_ variable.
  if (value == nullptr || value[0] == '\0') return;
  boost::optional<std::string> password{std::string(value)};
  check_value(proxy_password_variable, password, control_characters::refused);
  options.proxy_password = std::move(password);
}

}  // namespace

void check_option_values(const command_options& options) {
  // The proxy's address and credentials end up in a URL and in HTTP
  // headers, where a control character would change what is sent.
  check_value("--proxy-server", options.proxy_server, control_characters::refused);
  check_value("--proxy-user", options.proxy_user, control_characters::refused);
  check_value("--proxy-password", options.proxy_password, control_characters::refused);
  check_value("--stream", options.stream, control_characters::allowed);
  check_value("--offline-server", options.offline_server, control_characters::allowed);
}

bool parse_command_line(command_kind kind, int argc, char** argv, command_options& options) {
  core::program_options::options_description table("Options", -1);
  if (is_inspection(kind)) {
    declare_inspection_options(kind, table, options);
  } else {
    declare_options(kind, table, options);
  }
  po::positional_options_description positional;
  positional.add("location", 1);

  // The parser skips the first element it is given: the command word.
  po::variables_map values;
  po::store(po::command_line_parser(argc - 1, argv + 1)
                .options(table.parser_description())
                .positional(positional)
                .run(),
            values);

  if (values.count("help") != 0) {
    fmt::print(fmt::runtime(usage_of(kind)), table);
    return false;
  }
  po::notify(values);
  check_option_values(options);
  // Only the commands that talk to a proxy read its password.
  if (!is_inspection(kind)) take_proxy_password_from_environment(options);
  return true;
}

}  // namespace cli
