// Writes a config.info from arbitrary install options (fields as
// fuzz_fields.h reads them: stream, proxy server, proxy port, proxy user,
// proxy password, offline server, each optional) and reads it back, as the
// install command does: options that the value checks refuse never reach
// the writer. What is read back must be what was given, byte for byte:
// no value may change, vanish or add a key. The only failures allowed are
// those of inconsistent options (a proxy server without a port, before
// anything is written; an empty stream or proxy server, refused by the
// read-back).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/optional.hpp>

#include "app/command_options.h"
#include "app/config/installation_config.h"
#include "app/config/installation_config_writer.h"
#include "app/install_location.h"
#include "fuzz_fields.h"

namespace {

std::filesystem::path directory;
int directory_fd = -1;

void check(bool condition) {
  if (!condition) std::abort();
}

void remove_directory() {
  if (directory_fd >= 0) ::close(directory_fd);
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
}

/// The read-back's verdict on options that the writer took, in the order
/// it reads them; empty when they must come back unchanged.
std::string expected_failure(const cli::command_options& options) {
  if (options.proxy_server && options.proxy_server->empty())
    return "configuration.proxy.server is required but missing";
  if (options.stream && options.stream->empty()) return "updates configuration: missing stream";
  return {};
}

void check_read_back(const cli::installation_config& config, const cli::command_options& options) {
  check(config.update_stream == (options.stream ? std::optional(*options.stream) : std::nullopt));
  check(config.proxy.has_value() == options.proxy_server.has_value());
  if (config.proxy) {
    check(config.proxy->server == *options.proxy_server);
    check(config.proxy->port == *options.proxy_port);
    check(config.proxy->username == options.proxy_user.value_or(""));
    check(config.proxy->password == options.proxy_password.value_or(""));
  }
  if (options.offline_server && !options.offline_server->empty()) {
    check(config.offline_server == *options.offline_server);
  } else {
    check(!config.offline_server);
  }
  check(!config.connections);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "config-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  directory = pattern;
  directory_fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) std::abort();
  std::atexit(remove_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fields input(data, size);
  cli::command_options options;
  options.stream = input.optional_text();
  options.proxy_server = input.optional_text();
  if (input.flag()) options.proxy_port = input.number16();
  options.proxy_user = input.optional_text();
  options.proxy_password = input.optional_text();
  options.offline_server = input.optional_text();
  try {
    cli::check_option_values(options);
  } catch (const std::runtime_error&) {
    return 0;
  }

  const std::string install_path = directory.string();
  try {
    cli::write_installation_config(directory_fd, install_path, options.stream, options.proxy_server,
                                   options.proxy_port, options.proxy_user, options.proxy_password,
                                   options.offline_server);
  } catch (const std::runtime_error& e) {
    check(options.proxy_server && !options.proxy_port &&
          std::string(e.what()) == "Proxy port number not specified.");
    check(::faccessat(directory_fd, "config.info", F_OK, AT_SYMLINK_NOFOLLOW) != 0);
    return 0;
  }

  const std::string expected = expected_failure(options);
  try {
    const cli::installation_config config =
        cli::read_installation_config(directory_fd, cli::config_file_path(install_path));
    check(expected.empty());
    check_read_back(config, options);
  } catch (const std::runtime_error& e) {
    check(!expected.empty() && e.what() == expected);
  }
  check(::unlinkat(directory_fd, "config.info", 0) == 0);
  return 0;
}
