// Feeds arbitrary query settings and host facts (fields as fuzz_fields.h
// reads them: service address, stream (optional), product, version, kernel
// release, glibc version and distribution, the last three optional) to the
// release query's URL and parameters, and checks the URL that the session
// builds from them:
//   - the parameters come in their fixed order, with the values given; the
//     stream, when given, always comes first;
//   - the URL, query string included, never grows past the budget because
//     of a parameter after the stream: it is at most 2048 characters, or,
//     when the address and stream alone pass that, exactly that long;
//   - a parameter after the stream is left out only when it would not have
//     fit at that point.
// An empty or http:// service address is refused with its own messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/cloud/release_query.h"
#include "core/http_session.h"
#include "core/http_url.h"
#include "fuzz_fields.h"

namespace {

using cli::cloud::url_budget_limit;

void check(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::string> optional_fact(fuzz::fields& input) {
  const auto text = input.optional_text();
  return text ? std::optional(*text) : std::nullopt;
}

/// "&key=value" (or "?key=value") as the session writes it.
std::size_t parameter_length(const std::pair<std::string, std::string>& parameter) {
  return 2 + core::percent_encode(parameter.first).size() +
         core::percent_encode(parameter.second).size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fields input(data, size);
  cli::cloud::release_query query;
  query.service_url = input.text();
  query.stream = input.optional_text();
  query.product = input.text();
  query.version = input.text();
  cli::cloud::host_facts_t host;
  host.os_version = optional_fact(input);
  host.libc_version = optional_fact(input);
  host.os_distro = optional_fact(input);

  std::string url;
  try {
    url = cli::cloud::release_query_url(query);
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    check(query.service_url.empty() ? message == "Empty server URI"
                                    : query.service_url.starts_with("http://"));
    return 0;
  }
  check(url.ends_with("/api/qup/cli/update/v1/version/linux"));

  const core::http_parameters sent = cli::cloud::release_parameters(query, host, url.size());

  // Every candidate in order, as the query would send it when it fits.
  std::vector<std::pair<std::string, std::string>> candidates;
  candidates.emplace_back("product", query.product);
  candidates.emplace_back("version", query.version);
  if (host.os_version) candidates.emplace_back("os_version", *host.os_version);
  if (host.libc_version) candidates.emplace_back("libc_version", *host.libc_version);
  if (host.os_distro && !host.os_distro->empty())
    candidates.emplace_back("os_distro", *host.os_distro);

  std::size_t length = url.size();
  std::size_t next = 0;
  if (query.stream) {
    check(!sent.empty() && sent[0] == std::pair<std::string, std::string>("stream", *query.stream));
    length += parameter_length(sent[0]);
    next = 1;
  }
  const std::size_t floor = length;
  for (const auto& candidate : candidates) {
    const bool fits = length + parameter_length(candidate) <= url_budget_limit;
    const bool was_sent = next < sent.size() && sent[next] == candidate;
    check(was_sent == fits);
    if (was_sent) {
      length += parameter_length(candidate);
      ++next;
    }
  }
  check(next == sent.size());

  const std::string full = sent.empty() ? url : url + '?' + core::encode_query(sent);
  check(full.size() == length);
  check(full.size() <= std::max(floor, url_budget_limit));
  return 0;
}
