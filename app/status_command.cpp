// `fennik status LOCATION [--json]`: what stands at a location, as one
// line, and an exit status of its own for each answer.
#include <exception>
#include <new>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/command_options.h"
#include "app/commands.h"
#include "app/fatal_error.h"
#include "app/inspection_output.h"
#include "app/installation_record.h"
#include "app/installation_state.h"
#include "app/interruption.h"

namespace cli {

namespace {

int exit_status(installation_state state) {
  switch (state) {
    case installation_state::installed: return status_exit::installed;
    case installation_state::no_record: return status_exit::no_record;
    case installation_state::unfinished: return status_exit::unfinished;
    case installation_state::in_use: return status_exit::in_use;
    case installation_state::not_installed: break;
  }
  return status_exit::not_installed;
}

std::string sentence(const installation_probe_t& probe, const record_header_t* header) {
  const std::string path = printable(probe.path);
  switch (probe.state) {
    case installation_state::installed: break;
    case installation_state::no_record:
      return fmt::format(
          "velqor is installed at {} by an earlier fennik, without an installation record.", path);
    case installation_state::unfinished:
      return fmt::format(
          "An installation at {} was interrupted; the next install there removes what it left.",
          path);
    case installation_state::in_use:
      return fmt::format("{} is in use by a running installation.", path);
    case installation_state::not_installed:
      return fmt::format("velqor is not installed at {}.", path);
  }
  const std::string details = fmt::format(
      "package SHA-256 {}, installed {} by fennik {}", printable(header->package_sha256),
      printable(header->installed_at), printable(header->fennik_version));
  if (!header->version) {
    return fmt::format("velqor is installed at {} from a cache file ({}).", path, details);
  }
  const std::string stream =
      header->stream ? fmt::format(" (stream {})", printable(*header->stream)) : std::string();
  return fmt::format("velqor {}{} is installed at {} ({}).", printable(*header->version), stream,
                     path, details);
}

nlohmann::ordered_json json_of(const installation_probe_t& probe, const record_header_t* header) {
  nlohmann::ordered_json answer;
  put_text(answer, "location", probe.path);
  answer["status"] = std::string(state_name(probe.state));
  if (header == nullptr) return answer;
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  answer["version"] = optional_text(header->version);
  answer["stream"] = optional_text(header->stream);
  answer["package_size"] = header->package_size;
  answer["package_sha256"] = header->package_sha256;
  answer["payload_sha512"] = header->payload_sha512;
  answer["installed_at"] = header->installed_at;
  answer["fennik"] = header->fennik_version;
  return answer;
}

}  // namespace

int cmd_status(int argc, char** argv, std::string_view /*version*/) {
  if (!set_aside_memory_for_failure()) {
    print_fatal_error(std::bad_alloc().what());
    return status_exit::failure;
  }
  command_options options;
  if (!parse_command_line(command_kind::status, argc, argv, options)) return 0;
  try {
    watch_for_interruptions();
    installation_probe_t probe = probe_installation(options.location);
    std::optional<record_reader> record;
    // Only the header: the entries are verify's.
    if (probe.state == installation_state::installed) {
      record.emplace(std::move(probe.record), probe.record_path);
    }
    const record_header_t* header = record ? &record->header() : nullptr;
    // Everything is known before anything is printed: a failure prints
    // nothing on standard output.
    const std::string answer =
        options.json ? json_of(probe, header).dump() : sentence(probe, header);
    fmt::print("{}\n", answer);
    finish_output();
    return exit_status(probe.state);
  } catch (const std::exception& e) {
    print_fatal_error(e.what());
    return status_exit::failure;
  }
}

}  // namespace cli
