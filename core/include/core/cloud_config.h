// The settings of one run's connection to the update service. The running
// command owns the record and passes it by const reference; secrets in it
// are never printed.
#pragma once

#include <cstdint>
#include <string>

namespace core {

struct cloud_config {
  /// Bit values of `options`.
  enum option_bits : std::uint8_t {
    /// TLS is verified against `ca_bundle_path` instead of the system's CAs.
    custom_ca = 8,
  };

  std::uint8_t options = 0;
  std::int64_t connect_timeout = 60;  ///< seconds
  std::string user;                   ///< update-service account
  std::string password;
  std::string server_uri;  ///< download base; scheme and final '/' optional
  bool proxy_enabled = false;
  std::int32_t proxy_port = 0;
  std::string proxy_username;  ///< may be empty
  std::string proxy_password;  ///< may be empty
  std::string proxy_server;    ///< host name or address, used as given
  std::string ca_bundle_path;  ///< used when custom_ca is set
  std::string service_url;     ///< base of the release query; scheme and final '/' optional
  /// How often a request that failed in a passing way is tried again.
  unsigned retries = 3;
  /// Seconds that the run's transfers, and the waits between them, may
  /// take together; 0: no limit.
  std::uint32_t max_time = 0;

  [[nodiscard]] bool has_option(option_bits bit) const { return (options & bit) != 0; }
};

}  // namespace core
