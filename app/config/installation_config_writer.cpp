#include "app/config/installation_config_writer.h"

#include <ios>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "app/install_location.h"
#include "core/directory_handle.h"
#include "core/system_error.h"

namespace cli {

namespace {

using boost::property_tree::ptree;

/// Without a proxy server the other proxy options are not looked at.
constexpr int default_proxy_port = 8080;

/// The secret in the proxy block must not be readable by other users.
constexpr unsigned config_file_permissions = 0640;

ptree build_configuration(const config_options_t& options) {
  ptree tree;
  if (options.stream) tree.put("configuration.updates.stream", *options.stream);
  if (options.proxy_server) {
    if (!options.proxy_port) throw std::runtime_error("Proxy port number not specified.");
    tree.put("configuration.proxy.enabled", "true");
    tree.put("configuration.proxy.server", *options.proxy_server);
    tree.put("configuration.proxy.port", *options.proxy_port);
    tree.put("configuration.proxy.username", options.proxy_user.value_or(""));
    tree.put("configuration.proxy.password", options.proxy_password.value_or(""));
  } else {
    tree.put("configuration.proxy.enabled", "false");
    tree.put("configuration.proxy.server", "");
    tree.put("configuration.proxy.port", default_proxy_port);
    tree.put("configuration.proxy.username", "");
    tree.put("configuration.proxy.password", "");
  }
  if (options.offline_server && !options.offline_server->empty())
    tree.put("configuration.offline.server", *options.offline_server);
  return tree;
}

/// Whether an escaped text can stand without quotes.
bool is_simple(std::string_view escaped) {
  return !escaped.empty() && escaped.find_first_of(" \t{};\n\"") == std::string_view::npos;
}

void append_token(std::string& out, std::string_view text) {
  const std::string escaped = create_escapes(text);
  if (is_simple(escaped)) {
    out += escaped;
  } else {
    out += '"';
    out += escaped;
    out += '"';
  }
}

void append_indent(std::string& out, int level, const info_writer_settings& settings) {
  out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(settings.indent_count),
             settings.indent_char);
}

void append_node(std::string& out, const ptree& node, int indent,
                 const info_writer_settings& settings) {
  if (indent >= 0) {
    if (!node.data().empty()) {
      out += ' ';
      append_token(out, node.data());
      out += '\n';
    } else {
      out += node.empty() ? " \"\"\n" : "\n";
    }
  }
  if (node.empty()) return;
  if (indent >= 0) {
    append_indent(out, indent, settings);
    out += "{\n";
  }
  for (const auto& [key, child] : node) {
    append_indent(out, indent + 1, settings);
    append_token(out, key);
    append_node(out, child, indent + 1, settings);
  }
  if (indent >= 0) {
    append_indent(out, indent, settings);
    out += "}\n";
  }
}

/// Writes all of `bytes`, repeating short writes.
void write_completely(core::iostreams::file_sink_t& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::streamsize written =
        sink.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A write that makes no progress would repeat forever.
    if (written <= 0)
      throw std::ios_base::failure("bad write", std::make_error_code(std::io_errc::stream));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

/// Builds the configuration from `options`, then opens `name` below
/// `directory` as `disposition` and `open` say and writes it there; `path`
/// names the file in messages.
void write_configuration(const core::fs::directory_handle& directory, const core::twine& name,
                         const core::twine& path, core::fs::creation_disposition disposition,
                         core::fs::open_option open, const config_options_t& options) {
  // Before anything is opened: an inconsistent option touches no file.
  const ptree tree = build_configuration(options);
  core::unique_fd file;
  if (const std::error_code ec = directory.open_file(name, file, disposition, core::fs::fa_write,
                                                     config_file_permissions, open)) {
    core::throw_system_error(ec, path);
  }
  core::iostreams::file_sink_t sink(std::move(file));
  write_info(sink, tree, -1, info_writer_settings(' ', 4));
  sink.close();
  if (sink.error()) core::throw_system_error(sink.error(), path);
}

}  // namespace

void write_installation_config(const core::fs::directory_handle& directory,
                               const core::twine& install_path, const config_options_t& options) {
  write_configuration(directory, config_file_name(), config_file_path(install_path),
                      core::fs::creation_disposition::create_new, core::fs::open_option::none,
                      options);
}

void write_installation_config(const core::twine& install_path, const config_options_t& options) {
  using core::fs::open_option;
  const auto path = config_file_path(install_path);
  // Opened as the file sink opens a path: followed, of any type, waiting
  // if need be, and inherited by child processes.
  write_configuration(core::fs::directory_handle::current(), path, path,
                      core::fs::creation_disposition::create_always,
                      open_option::follow_link | open_option::any_type | open_option::may_wait |
                          open_option::child_inherit,
                      options);
}

void write_info(core::iostreams::file_sink_t& sink, const ptree& node, int indent,
                const info_writer_settings& settings) {
  // One write for the whole text: the file is small, and one system call
  // per token would be wasteful.
  std::string text;
  append_node(text, node, indent, settings);
  write_completely(sink, text);
}

std::string create_escapes(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\0': result += "\\0"; break;
      case '\a': result += "\\a"; break;
      case '\b': result += "\\b"; break;
      case '\n': result += "\\n"; break;
      case '\v': result += "\\v"; break;
      case '\f': result += "\\f"; break;
      case '\r': result += "\\r"; break;
      case '"': result += "\\\""; break;
      case '\\': result += "\\\\"; break;
      default: result += c; break;
    }
  }
  return result;
}

}  // namespace cli
