// `fennik verify LOCATION [--json]`: the installation compared with its
// record, a line per finding and a summary, and an exit status that tells
// a match, a difference and an entry that could not be read apart.
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/command_options.h"
#include "app/commands.h"
#include "app/fatal_error.h"
#include "app/inspection_output.h"
#include "app/installation_record.h"
#include "app/installation_state.h"
#include "app/installation_verifier.h"
#include "app/interruption.h"

namespace cli {

namespace {

/// Why a location that holds no whole installation with a record cannot be
/// verified.
[[noreturn]] void throw_not_verifiable(const installation_probe_t& probe) {
  const char* why = "is not a velqor installation";
  switch (probe.state) {
    case installation_state::no_record:
      why = "was installed by an earlier fennik and has no installation record";
      break;
    case installation_state::unfinished: why = "holds an unfinished installation"; break;
    case installation_state::in_use: why = "is in use by a running installation"; break;
    case installation_state::installed:
    case installation_state::not_installed: break;
  }
  throw std::runtime_error(fmt::format("Installation path '{}' {}.", probe.path, why));
}

std::string mode_text(std::uint64_t mode) { return fmt::format("{:04o}", mode); }

std::string line_of(const finding_t& finding) {
  const std::string path = printable(finding.path);
  switch (finding.kind) {
    case finding_kind::missing: return fmt::format("{}: missing", path);
    case finding_kind::type:
      return fmt::format("{}: type {} recorded, {} found", path, finding.recorded_text,
                         finding.found_text);
    case finding_kind::mode:
      return fmt::format("{}: mode {} recorded, {} found", path, mode_text(finding.recorded_number),
                         mode_text(finding.found_number));
    case finding_kind::owner:
    case finding_kind::group:
    case finding_kind::size:
      return fmt::format("{}: {} {} recorded, {} found", path, finding_name(finding.kind),
                         finding.recorded_number, finding.found_number);
    case finding_kind::content:
      return fmt::format("{}: content differs (XXH3-128 {} recorded, {} found)", path,
                         printable(finding.recorded_text), finding.found_text);
    case finding_kind::target:
      return fmt::format("{}: target {} recorded, {} found", path, printable(finding.recorded_text),
                         printable(finding.found_text));
    case finding_kind::unrecorded: return fmt::format("{}: unrecorded", path);
    case finding_kind::unreadable: break;
  }
  return fmt::format("{}: cannot be read ({})", path, finding.found_text);
}

nlohmann::ordered_json json_of(const finding_t& finding) {
  nlohmann::ordered_json line;
  put_text(line, "path", finding.path);
  line["problem"] = std::string(finding_name(finding.kind));
  switch (finding.kind) {
    case finding_kind::missing:
    case finding_kind::unrecorded: break;
    case finding_kind::mode:
      line["recorded"] = mode_text(finding.recorded_number);
      line["found"] = mode_text(finding.found_number);
      break;
    case finding_kind::owner:
    case finding_kind::group:
    case finding_kind::size:
      line["recorded"] = finding.recorded_number;
      line["found"] = finding.found_number;
      break;
    case finding_kind::type:
    case finding_kind::content:
    case finding_kind::target:
      put_text(line, "recorded", finding.recorded_text);
      put_text(line, "found", finding.found_text);
      break;
    case finding_kind::unreadable: line["error"] = finding.found_text; break;
  }
  return line;
}

int exit_status(const verify_summary_t& summary) {
  if (summary.differences != 0) return verify_exit::differs;
  if (summary.unreadable != 0) return verify_exit::unreadable;
  return verify_exit::matches;
}

std::string_view result_name(int status) {
  if (status == verify_exit::differs) return "differs";
  if (status == verify_exit::unreadable) return "unreadable";
  return "ok";
}

void print_summary(const installation_probe_t& probe, const verify_summary_t& summary, bool json) {
  if (!json) {
    fmt::print("{}: {} entries recorded, {} differences, {} cannot be read.\n",
               printable(probe.path), summary.entries, summary.differences, summary.unreadable);
    return;
  }
  nlohmann::ordered_json line;
  put_text(line, "location", probe.path);
  line["result"] = std::string(result_name(exit_status(summary)));
  line["entries"] = summary.entries;
  line["differences"] = summary.differences;
  line["unreadable"] = summary.unreadable;
  print_json_line(line);
}

}  // namespace

int cmd_verify(int argc, char** argv, std::string_view /*version*/) {
  if (!set_aside_memory_for_failure()) {
    print_fatal_error(std::bad_alloc().what());
    return verify_exit::failure;
  }
  command_options options;
  if (!parse_command_line(command_kind::verify, argc, argv, options)) return 0;
  try {
    watch_for_interruptions();
    installation_probe_t probe = probe_installation(options.location);
    if (probe.state != installation_state::installed) throw_not_verifiable(probe);
    record_reader record(std::move(probe.record), probe.record_path);
    const bool json = options.json;
    const verify_summary_t summary =
        verify_installation(probe.location, record, [json](const finding_t& finding) {
          if (json) {
            print_json_line(json_of(finding));
          } else {
            fmt::print("{}\n", line_of(finding));
          }
        });
    print_summary(probe, summary, json);
    finish_output();
    return exit_status(summary);
  } catch (const std::exception& e) {
    print_fatal_error(e.what());
    return verify_exit::failure;
  }
}

}  // namespace cli
