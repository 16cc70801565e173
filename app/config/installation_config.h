// The configuration model of an installation, read from its config.info.
//
// Reading validates as it goes: the first inconsistency throws
// std::runtime_error with a message naming the key (a connection without a
// server throws Boost's ptree_bad_path); file and syntax errors are those of
// core::property_tree::read_info. No partial record is ever returned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "core/directory_handle.h"
#include "core/twine.h"

namespace cli {

/// An HTTP proxy to be used.
struct proxy_settings {
  std::int32_t port = 0;  ///< 0..65535; 0 when absent or not a number
  std::string username;   ///< empty when absent
  std::string password;   ///< empty when absent
  std::string server;     ///< never empty
};

/// One entry of configuration.connections.
struct connection_config {
  std::string server;  ///< never empty
  /// The optional keys are engaged when present, even with an empty value.
  std::optional<std::string> organization;
  std::optional<std::string> group;
  std::optional<std::string> token;
  std::optional<std::string> ca_path;
  std::optional<proxy_settings> proxy;
};

/// What an installation's config.info holds.
struct installation_config {
  std::optional<proxy_settings> proxy;  ///< engaged when a proxy is enabled
  std::optional<std::string> update_stream;
  std::optional<std::string> offline_server;
  /// Ordered by id; engaged when configuration.connections exists.
  std::optional<std::map<std::string, connection_config>> connections;
};

/// Reads and validates the INFO file at `path` (messages of the INFO reader
/// name its last component). Throws "bad velqor configuration file {path}"
/// when it has no configuration block, and as parse_installation_config.
installation_config read_installation_config(const core::twine& path);

/// Reads and validates config.info below the open installation directory
/// `directory` (never through a link, and never by the path `path`,
/// which names the file in messages); otherwise as the form above.
installation_config read_installation_config(const core::fs::directory_handle& directory,
                                             const core::twine& path);

/// Fills `config` from the configuration child of `tree`. Returns false only
/// when there is no such child; throws std::runtime_error (or ptree_bad_path
/// for a connection without server) on the first inconsistency.
bool parse_installation_config(installation_config& config,
                               const boost::property_tree::ptree& tree);

/// The proxy block of `tree` when it is enabled ("true" in any case), else
/// none. `key_path` names `tree` in messages. Throws std::runtime_error when
/// an enabled block has no server.
std::optional<proxy_settings> parse_proxy(const boost::property_tree::ptree& tree,
                                          const std::string& key_path);

}  // namespace cli
