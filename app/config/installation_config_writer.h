// Writes the config.info of a new installation from the install options.
//
// The file holds one "configuration" block: "updates" (with a stream),
// "proxy" (always) and "offline" (with an offline server), laid out in INFO
// syntax with four spaces per level. Because the proxy block may hold a
// password, a newly created file gets permission bits 0640 (umask applied).
// Failures throw: std::runtime_error for inconsistent options,
// std::system_error when the file cannot be opened or closed,
// std::ios_base::failure("bad write") when a write fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/optional.hpp>
#include <boost/property_tree/detail/info_parser_writer_settings.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "core/directory_handle.h"
#include "core/iostreams/file.h"
#include "core/twine.h"

namespace cli {

using info_writer_settings = boost::property_tree::info_parser::info_writer_settings<char>;

/// The install options that config.info holds, as the option parser gives
/// them.
struct config_options_t {
  boost::optional<std::string> stream = boost::none;
  boost::optional<std::string> proxy_server = boost::none;
  boost::optional<std::uint16_t> proxy_port = boost::none;
  boost::optional<std::string> proxy_user = boost::none;
  boost::optional<std::string> proxy_password = boost::none;
  boost::optional<std::string> offline_server = boost::none;
};

/// Creates config.info exclusively below the open installation directory
/// `directory` (never through a link) and writes it; `install_path` names
/// it in messages. Throws "Proxy port number not specified." before
/// touching the disk when a proxy server is given without a port, and
/// std::system_error (the file's path) when anything is already there.
void write_installation_config(const core::fs::directory_handle& directory,
                               const core::twine& install_path, const config_options_t& options);

/// Writes `install_path`/config.info, created or truncated, through a link
/// at that name; otherwise as the form above.
void write_installation_config(const core::twine& install_path, const config_options_t& options);

/// The form above with the options one by one.
inline void write_installation_config(const core::twine& install_path,
                                      const boost::optional<std::string>& stream,
                                      const boost::optional<std::string>& proxy_server,
                                      const boost::optional<std::uint16_t>& proxy_port,
                                      const boost::optional<std::string>& proxy_user,
                                      const boost::optional<std::string>& proxy_password,
                                      const boost::optional<std::string>& offline_server) {
  write_installation_config(
      install_path, config_options_t{stream, proxy_server, proxy_port, proxy_user, proxy_password,
                                     offline_server});
}

/// Writes `node` in INFO form, completely; `indent` is -1 for the root (whose
/// own value and braces are not written). Throws std::ios_base::failure.
void write_info(core::iostreams::file_sink_t& sink, const boost::property_tree::ptree& node,
                int indent, const info_writer_settings& settings);

/// `text` with NUL, BEL, BS, LF, VT, FF, CR, '"' and '\' written as
/// backslash escapes that the INFO reader turns back into them.
[[nodiscard]] std::string create_escapes(std::string_view text);

}  // namespace cli
