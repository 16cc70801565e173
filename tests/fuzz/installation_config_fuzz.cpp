// Feeds arbitrary bytes to the configuration model reader as the text of a
// config.info. Every #include is refused (the text is read at an include
// depth past the limit), so nothing outside the input is read. Expected
// failures are the INFO reader's errors, Boost's missing-node error for a
// connection without server and the reader's own messages; anything else
// is a finding. Beyond the sanitizers it checks what the header promises:
//   - false only when there is no configuration block;
//   - an engaged proxy has a server and a port of 0 to 65535; a stream and
//     an offline server, when engaged, are not empty; every connection has
//     a server, and there is one entry per connection block;
//   - a failure leaves the caller's record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/property_tree/detail/info_parser_error.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/config/installation_config.h"
#include "core/memory_buffer.h"
#include "core/property_tree/detail/info_parser_reader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_proxy(const std::optional<cli::proxy_settings>& proxy) {
  if (!proxy) return;
  check(!proxy->server.empty());
  check(proxy->port >= 0 && proxy->port <= 65535);
}

void check_model(const cli::installation_config& config,
                 const boost::property_tree::ptree& configuration) {
  check_proxy(config.proxy);
  check(!config.update_stream || !config.update_stream->empty());
  check(!config.offline_server || !config.offline_server->empty());
  const auto connections = configuration.get_child_optional("connections");
  check(config.connections.has_value() == connections.has_value());
  if (!connections) return;
  check(config.connections->size() == connections->size());
  for (const auto& [id, connection] : *config.connections) {
    check(!connection.server.empty());
    check_proxy(connection.proxy);
  }
}

bool has_form(std::string_view message, std::string_view prefix, std::string_view suffix) {
  return message.size() >= prefix.size() + suffix.size() && message.starts_with(prefix) &&
         message.ends_with(suffix);
}

bool is_reader_message(std::string_view message) {
  return message == "updates configuration: missing stream" ||
         message == "configuration.proxy.server is required but missing" ||
         has_form(message, "configuration.connections.", ".proxy.server is required but missing") ||
         has_form(message, "configuration.connections.", ".server is empty") ||
         has_form(message, "Multiple definitions of configuration.connections.",
                  " found. Connections must have unique ids.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = core::property_tree::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::property_tree::ptree tree;
  try {
    detail::read_info("/nonexistent/config.info", core::memory_buffer_ref(text, "config.info"),
                      tree, "config.info", detail::max_include_depth + 1);
  } catch (const boost::property_tree::info_parser::info_parser_error&) {
    return 0;
  }

  cli::installation_config config;
  config.offline_server = "as before";
  try {
    const bool found = cli::parse_installation_config(config, tree);
    const auto configuration = tree.get_child_optional("configuration");
    check(found == configuration.has_value());
    if (found) {
      check_model(config, *configuration);
    } else {
      check(config.offline_server == "as before");
    }
  } catch (const boost::property_tree::ptree_bad_path&) {
    check(config.offline_server == "as before");
  } catch (const std::runtime_error& e) {
    check(is_reader_message(e.what()));
    check(config.offline_server == "as before");
  }
  return 0;
}
