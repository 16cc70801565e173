#include "app/cloud/release_query.h"

#include <limits>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/cloud/host_description.h"
#include "app/cloud/service_connection.h"
#include "app/interruption.h"
#include "core/http_url.h"

namespace cli::cloud {

namespace {

// Counts URL characters against url_budget_limit. spend may carry the count past the limit, after
// which try_spend refuses what follows; a refused cost is not counted, so a shorter parameter
// later in the order can still fit.
class url_budget {
 public:
  explicit url_budget(std::size_t used) : used_(used) {}
  void spend(std::size_t cost) { used_ += cost; }
  bool try_spend(std::size_t cost) {
    if (used_ + cost > url_budget_limit) return false;
    used_ += cost;
    return true;
  }

 private:
  std::size_t used_;
};

std::optional<std::string> known_version(const numeric_version& version) {
  if (!version.known()) return std::nullopt;
  return format_numeric_version(version);
}

// A missing member reads as empty, but one that is present with another type, null included, makes
// get throw the library's type error.
std::string optional_text(const nlohmann::json& release, const char* member) {
  const auto found = release.find(member);
  return found == release.end() ? std::string() : found->get<std::string>();
}

// A negative or oversized size from the service means nothing useful; it
// must not reach an undefined float-to-integer conversion.
std::uint64_t optional_size(const nlohmann::json& release) {
  const auto found = release.find("update_size");
  if (found == release.end()) return 0;
  if (found->is_number_float()) {
    const double size = found->get<double>();
    // Written as a negation so that NaN, for which the comparison is false, would end here too.
    if (!(size > 0)) return 0;
    if (size >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(size);
  }
  // is_number_integer holds for unsigned values as well, so both tests are needed to single out a
  // signed one: -5 gives 0.
  if (found->is_number_integer() && !found->is_number_unsigned() &&
      found->get<std::int64_t>() < 0) {
    return 0;
  }
  return found->get<std::uint64_t>();
}

}  // namespace

host_facts_t describe_host() {
  return {known_version(host_os_version()), known_version(host_libc_version()), host_os_distro()};
}

std::string release_query_url(const release_query& query) {
  return normalised_base_url(query.service_url) + "api/qup/cli/update/v1/version/linux";
}

core::http_parameters release_parameters(const release_query& query, const host_facts_t& host,
                                         std::size_t url_length) {
  core::http_parameters parameters;
  url_budget budget(url_length);
  // Each parameter costs "?key=" or "&key=" and its value as it stands in
  // the URL: percent-encoded, as the session sends it.
  const auto cost = [](std::string_view key, const std::string& value) {
    // The 2 covers "=" and the separator: product with the value fennik costs 7 + 2 + 6 = 15.
    return key.size() + 2 + core::percent_encode(value).size();
  };
  // The stream decides which release is meant: it is sent whatever it costs.
  if (query.stream) {
    parameters.emplace_back("stream", *query.stream);
    budget.spend(cost("stream", *query.stream));
  }
  const auto add = [&](std::string_view key, const std::string& value) {
    if (budget.try_spend(cost(key, value))) parameters.emplace_back(key, value);
  };
  add("product", query.product);
  add("version", query.version);
  if (host.os_version) add("os_version", *host.os_version);
  if (host.libc_version) add("libc_version", *host.libc_version);
  if (host.os_distro && !host.os_distro->empty()) add("os_distro", *host.os_distro);
  return parameters;
}

update_info_t parse_update_info(const std::string& body) {
  const nlohmann::json release = nlohmann::json::parse(body);
  if (!release.is_object() || !release.contains("version")) {
    throw std::runtime_error("update response is missing version/artifact data");
  }
  update_info_t info;
  info.version = release.at("version").get<std::string>();
  info.artifact_hash = optional_text(release, "artifact_hash");
  info.timestamp = optional_text(release, "timestamp");
  info.release_date = optional_text(release, "release_date");
  info.update_size = optional_size(release);
  return info;
}

update_info_t query_latest_release(core::http_session& session, const release_query& query) {
  return query_latest_release(session, query, describe_host());
}

update_info_t query_latest_release(core::http_session& session, const release_query& query,
                                   const host_facts_t& host) {
  const std::string url = release_query_url(query);
  session.set_url(url);
  session.set_parameters(release_parameters(query, host, url.size()));
  // The answer is held in memory: one that grows past the limit ends the
  // transfer instead of the memory.
  std::string body;
  bool too_large = false;
  session.set_write_callback([&](const char* data, std::size_t size) {
    // The subtraction cannot wrap, as body never grows past the limit: with 1,048,000 bytes held,
    // 576 more fit and a block of 1,000 is refused whole.
    if (size > release_answer_limit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  core::http_response_t response = session.get();
  // The callback refers to body and too_large, which end with this function while the session
  // lives on.
  session.set_write_callback({});
  // Tested before the response, so that the refused block is reported as an oversized answer and
  // not as a failed transfer; an interruption still comes first.
  if (too_large) {
    throw_if_interrupted();
    throw std::runtime_error("update response is larger than 1 MiB");
  }
  throw_if_transport_failed(response);
  throw_unless_ok(response);
  return parse_update_info(body);
}

}  // namespace cli::cloud
