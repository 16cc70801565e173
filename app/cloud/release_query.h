// The latest-release query: asks the update service which release of the
// package is the newest for this program and host, and returns its version,
// the package's SHA-256 digest and its size.
//
// Every failure throws: the connection messages of service_connection.h,
// the deprecation message for HTTP 410, "GET failed... status code: {},
// message: {}" for other statuses, the JSON library's parse and type errors,
// "update response is missing version/artifact data", and "update response
// is larger than 1 MiB".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/optional.hpp>

#include "core/http_session.h"

namespace cli::cloud {

/// What the query asks for.
struct release_query {
  boost::optional<std::string> stream;  ///< the --stream option, when given
  std::string product;                  ///< always "fennik"
  std::string version;                  ///< the program's version text
  std::string service_url;              ///< base of the service; scheme and final '/' optional
};

/// The host description sent with the query; absent values are not sent.
struct host_facts_t {
  std::optional<std::string> os_version;    ///< kernel release, numeric
  std::optional<std::string> libc_version;  ///< glibc version, numeric
  std::optional<std::string> os_distro;     ///< distribution name
};

/// The newest release as the service describes it.
struct update_info_t {
  std::string artifact_hash;  ///< lowercase hex SHA-256 of the package, or empty
  std::string version;
  std::string timestamp;
  std::string release_date;
  std::uint64_t update_size = 0;  ///< bytes; 0 when the service gave none
};

/// Largest release answer read; a longer one fails the query with "update
/// response is larger than 1 MiB".
inline constexpr std::size_t release_answer_limit = 1024 * 1024;

/// Longest URL, query string included, that the query asks for.
inline constexpr std::size_t url_budget_limit = 2048;

/// This host's description, for the query.
host_facts_t describe_host();

/// The query URL without parameters.
std::string release_query_url(const release_query& query);

/// The query parameters in the order sent; each after the stream is added
/// only while the URL of `url_length` characters, with the parameters
/// percent-encoded as they are sent, stays within the budget.
core::http_parameters release_parameters(const release_query& query, const host_facts_t& host,
                                         std::size_t url_length);

/// Reads a 200 response's JSON body.
update_info_t parse_update_info(const std::string& body);

/// Runs the query on a session prepared by configure_session, describing
/// `host` (describe_host() when omitted).
update_info_t query_latest_release(core::http_session& session, const release_query& query);
update_info_t query_latest_release(core::http_session& session, const release_query& query,
                                   const host_facts_t& host);

}  // namespace cli::cloud
