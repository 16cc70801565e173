// The options of the commands, their usage texts and the command-line
// parsing that they share.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace cli {

/// Parsed values; optional ones stay absent unless given (an empty value
/// is present).
struct command_options {
  std::string location;
  boost::optional<std::string> stream;
  boost::optional<std::string> proxy_server;
  boost::optional<std::uint16_t> proxy_port;
  boost::optional<std::string> proxy_user;
  boost::optional<std::string> proxy_password;
  boost::optional<std::string> offline_server;  ///< install only
  bool no_tracking = false;
  boost::optional<std::string> from_cache;  ///< install only
  bool json = false;                        ///< status and verify only
};

enum class command_kind { install, cache, status, verify };

/// Throws std::runtime_error naming the option (never its value) when the
/// proxy server, user or password, the stream or the offline server is not
/// valid UTF-8, or the proxy server, user or password holds a control
/// character.
void check_option_values(const command_options& options);

/// Where the proxy password comes from when --proxy-password is absent:
/// unlike the command line, which every local user reads in
/// /proc/PID/cmdline, a process's environment is readable by its own user
/// and root only. Set but empty, it counts as unset.
inline constexpr const char* proxy_password_variable = "FENNIK_PROXY_PASSWORD";

/// Parses the arguments after the command word (argv[1]) into `options`,
/// then checks them with check_option_values; for install and cache, when
/// --proxy-password is absent, takes proxy_password_variable as its value,
/// refused as the option would be (std::runtime_error naming the variable,
/// never its value). With --help it prints the command's usage and help table and
/// returns false, the environment unread. Parser errors propagate as
/// Boost.Program_options exceptions.
bool parse_command_line(command_kind kind, int argc, char** argv, command_options& options);

}  // namespace cli
