#include "app/config/installation_config.h"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/memory_buffer.h"
#include "core/property_tree/info_parser.h"
#include "core/property_tree/integral_translator.h"
#include "core/small_vector.h"

namespace cli {

namespace {

using boost::property_tree::ptree;

/// "true" or "false" in any letter case; anything else is no value.
std::optional<bool> read_bool(const ptree& tree, const std::string& key) {
  const auto text = tree.get_optional<std::string>(key);
  if (!text) return std::nullopt;
  if (boost::iequals(*text, "true")) return true;
  if (boost::iequals(*text, "false")) return false;
  return std::nullopt;
}

std::optional<std::string> read_optional_string(const ptree& tree, const std::string& key) {
  if (const auto value = tree.get_optional<std::string>(key)) return *value;
  return std::nullopt;
}

std::optional<std::string> read_stream(const ptree& configuration) {
  if (!configuration.get_child_optional("updates")) return std::nullopt;
  const auto stream = configuration.get_optional<std::string>("updates.stream");
  if (!stream || stream->empty()) throw std::runtime_error("updates configuration: missing stream");
  return *stream;
}

std::optional<std::string> read_offline_server(const ptree& configuration) {
  const auto server = configuration.get_optional<std::string>("offline.server");
  if (!server || server->empty()) return std::nullopt;
  return *server;
}

connection_config read_connection(const std::string& id, const ptree& connection) {
  connection_config result;
  result.server = connection.get<std::string>("server");
  if (result.server.empty())
    throw std::runtime_error(fmt::format("configuration.connections.{}.server is empty", id));
  result.organization = read_optional_string(connection, "organization");
  result.group = read_optional_string(connection, "group");
  result.token = read_optional_string(connection, "token");
  result.ca_path = read_optional_string(connection, "ca_path");
  result.proxy = parse_proxy(connection, "configuration.connections." + id);
  return result;
}

std::map<std::string, connection_config> read_connections(const ptree& connections) {
  std::map<std::string, connection_config> result;
  for (const auto& [id, connection] : connections) {
    // Checked before the entry is read, so that a duplicate is reported as
    // such even when it is also incomplete.
    if (result.count(id) != 0)
      throw std::runtime_error(
          fmt::format("Multiple definitions of configuration.connections.{} found. "
                      "Connections must have unique ids.",
                      id));
    result.emplace(id, read_connection(id, connection));
  }
  return result;
}

/// Reads the INFO file `name` below `directory`, opened as `open` says,
/// and validates it; `path` names it in messages (by its last component
/// for the INFO reader's).
installation_config read_configuration(const core::fs::directory_handle& directory,
                                       const core::twine& name, const core::twine& path,
                                       core::fs::open_option open) {
  core::small_vector<char, 128> rendered;
  const std::string_view path_text = path.to_string_ref(rendered);
  const std::string error_name(core::fs::path::filename(path_text));

  core::unique_fd file;
  core::buffer_result buffer = [&]() -> core::buffer_result {
    if (const std::error_code ec =
            directory.open_file(name, file, core::fs::creation_disposition::open_existing,
                                core::fs::fa_read, 0, open)) {
      return ec;
    }
    // Read, never mapped: a mapped file that shrinks kills its reader.
    return core::get_open_file(file.get(), path_text, -1, -1, 0, /*requires_null_terminator=*/true,
                               /*is_volatile=*/true);
  }();
  if (!buffer) {
    throw boost::property_tree::info_parser::info_parser_error(
        "cannot open file for reading: " + buffer.error().message(), error_name, 0);
  }
  ptree tree;
  core::property_tree::read_info(core::memory_buffer_ref(**buffer), path_text, error_name, tree);
  installation_config config;
  if (!parse_installation_config(config, tree))
    throw std::runtime_error(fmt::format("bad velqor configuration file {}", path_text));
  return config;
}

}  // namespace

installation_config read_installation_config(const core::twine& path) {
  using core::fs::open_option;
  // A path is followed and opened as open(2) would.
  return read_configuration(
      core::fs::directory_handle::current(), path, path,
      open_option::follow_link | open_option::any_type | open_option::may_wait);
}

installation_config read_installation_config(const core::fs::directory_handle& directory,
                                             const core::twine& path) {
  core::small_vector<char, 128> rendered;
  const std::string_view path_text = path.to_string_ref(rendered);
  return read_configuration(directory, core::fs::path::filename(path_text), path_text,
                            core::fs::open_option::none);
}

bool parse_installation_config(installation_config& config, const ptree& tree) {
  const auto configuration = tree.get_child_optional("configuration");
  if (!configuration) return false;

  installation_config result;
  result.proxy = parse_proxy(*configuration, "configuration");
  result.update_stream = read_stream(*configuration);
  result.offline_server = read_offline_server(*configuration);
  if (const auto connections = configuration->get_child_optional("connections"))
    result.connections = read_connections(*connections);
  config = std::move(result);
  return true;
}

std::optional<proxy_settings> parse_proxy(const ptree& tree, const std::string& key_path) {
  const auto proxy = tree.get_child_optional("proxy");
  if (!proxy) return std::nullopt;
  if (read_bool(*proxy, "enabled") != true) return std::nullopt;

  proxy_settings result;
  result.username = proxy->get<std::string>("username", "");
  result.password = proxy->get<std::string>("password", "");
  result.server = proxy->get<std::string>("server", "");
  if (result.server.empty())
    throw std::runtime_error(fmt::format("{}.proxy.server is required but missing", key_path));
  result.port = proxy
                    ->get_optional<std::uint16_t>(
                        "port", core::property_tree::integral_translator<std::uint16_t>())
                    .value_or(0);
  return result;
}

}  // namespace cli
