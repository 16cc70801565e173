// The description of the host sent with the release query: distribution
// name from os-release, kernel release and glibc version as numeric
// versions.
//
// Nothing here throws for missing or unreadable files, absent keys, a
// failing uname or a version that does not parse: the value is then none
// or the unknown version, and the query leaves its parameter out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/twine.h"

namespace cli::cloud {

/// Up to four numeric components. The first is always present; the others
/// hold 31 bits each and a presence flag. All zero means unknown.
struct numeric_version {
  std::uint32_t first = 0;
  std::uint32_t second : 31 = 0;
  std::uint32_t has_second : 1 = 0;
  std::uint32_t third : 31 = 0;
  std::uint32_t has_third : 1 = 0;
  std::uint32_t fourth : 31 = 0;
  std::uint32_t has_fourth : 1 = 0;

  /// Whether any component is non-zero.
  [[nodiscard]] bool known() const {
    return first != 0 || second != 0 || third != 0 || fourth != 0;
  }
};

/// os-release keys and values, viewing the parsed text (which must outlive
/// the map). A repeated key keeps its first value.
using os_release_map = std::map<std::string_view, std::string_view>;

/// Splits os-release text into keys and values: lines starting with '#' and
/// lines without '=' are skipped; keys are trimmed of whitespace, values of
/// whitespace and quote characters at both ends (nothing else is unquoted).
os_release_map parse_os_release(std::string_view text);

/// The distribution's name: PRETTY_NAME, else "NAME VERSION", "NAME
/// VERSION_ID", "ID VERSION_ID", "ID VERSION" (empty values do not count).
/// None when no rule applies.
std::optional<std::string> describe_os_release(const os_release_map& keys);

/// describe_os_release of the first file of `primary`, `fallback` that can
/// be read; none when neither can.
std::optional<std::string> host_os_distro(const core::twine& primary, const core::twine& fallback);

/// host_os_distro of "/etc/os-release", else "/usr/lib/os-release".
std::optional<std::string> host_os_distro();

/// Parses one to four '.'-separated decimal parts, each non-empty, the first
/// below 2^32 and the others below 2^31 ("05.010" is 5.10). On failure
/// returns false and leaves `version` unknown.
bool parse_numeric_version(std::string_view text, numeric_version& version);

/// The version of a kernel release text: its leading run of digits and dots
/// ("6.8.0" of "6.8.0-1-amd64"), or unknown when that does not parse.
numeric_version parse_kernel_release(std::string_view release);

/// The running kernel's version, unknown when it cannot be read or parsed.
numeric_version host_os_version();

/// The running glibc's version, unknown when it does not parse.
numeric_version host_libc_version();

/// The first component, then ".{}" for each further component present.
std::string format_numeric_version(const numeric_version& version);

}  // namespace cli::cloud
