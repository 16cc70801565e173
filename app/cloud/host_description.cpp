/*
 * Turns two kinds of host facts into values: os-release text into a distribution name, and dotted
 * version text into numeric components that can be printed again. The name path reads one file,
 * splits it into a map of views, picks the best pair of keys and copies the result into an owned
 * string. The version path feeds kernel and libc text through one strict parser. Failures come
 * back as an empty optional or an all-zero version, and no state is kept between calls.
 */
#include "app/cloud/host_description.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "core/memory_buffer.h"
#include "core/system_info.h"

namespace cli::cloud {

namespace {

constexpr std::string_view whitespace = " \t\n\v\f\r";
constexpr std::string_view whitespace_and_quotes = " \t\n\v\f\r\"'";

std::string_view trim(std::string_view text, std::string_view strip) {
  const auto first = text.find_first_not_of(strip);
  if (first == std::string_view::npos) return {};
  // A kept character exists once the check above has passed, so the backward search cannot fail
  // here: for " ab " first is 1, the last is 2, and the length is 2.
  return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// The value of `key` when present and non-empty.
std::optional<std::string_view> non_empty(const os_release_map& keys, std::string_view key) {
  const auto found = keys.find(key);
  if (found == keys.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> joined(const os_release_map& keys, std::string_view name_key,
                                  std::string_view version_key) {
  const auto name = non_empty(keys, name_key);
  const auto version = non_empty(keys, version_key);
  if (!name || !version) return std::nullopt;
  return fmt::format("{} {}", *name, *version);
}

bool parse_version_part(std::string_view part, std::uint32_t& value) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Leading zeros are allowed and must not count against the range.
  const auto digits = part.find_first_not_of('0');
  // Only zeros, as in "000": without this branch the npos offset would be added to the pointer
  // below.
  if (digits == std::string_view::npos) {
    value = 0;
    return true;
  }
  const auto* end = part.data() + part.size();
  // Parsing starts at the first non-zero digit, so "010" reads "10". A value such as 4294967296
  // does not fit 32 bits and is reported through ec.
  const auto result = std::from_chars(part.data() + digits, end, value);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

os_release_map parse_os_release(std::string_view text) {
  os_release_map keys;
  while (!text.empty()) {
    const auto line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

    const auto start = line.find_first_not_of(whitespace);
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace leaves an existing entry alone, which is what makes the first of repeated keys win.
    keys.emplace(trim(line.substr(0, equals), whitespace),
                 trim(line.substr(equals + 1), whitespace_and_quotes));
  }
  return keys;
}

std::optional<std::string> describe_os_release(const os_release_map& keys) {
  if (const auto pretty = non_empty(keys, "PRETTY_NAME")) return std::string(*pretty);
  // After NAME the full VERSION reads better; after ID the bare VERSION_ID.
  for (const auto& [name_key, version_key] :
       {std::pair{"NAME", "VERSION"}, std::pair{"NAME", "VERSION_ID"},
        std::pair{"ID", "VERSION_ID"}, std::pair{"ID", "VERSION"}}) {
    if (auto text = joined(keys, name_key, version_key)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> host_os_distro(const core::twine& primary, const core::twine& fallback) {
  auto buffer = core::get_file_as_stream(primary);
  if (!buffer) buffer = core::get_file_as_stream(fallback);
  if (!buffer) return std::nullopt;
  // The map only views the buffer's text; buffer stays alive through the call, and the returned
  // name is an own copy.
  return describe_os_release(parse_os_release((*buffer)->text()));
}

std::optional<std::string> host_os_distro() {
  return host_os_distro("/etc/os-release", "/usr/lib/os-release");
}

bool parse_numeric_version(std::string_view text, numeric_version& version) {
  version = numeric_version{};
  std::uint32_t parts[4] = {};
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    // The count is tested first, so a fifth part never indexes past the array. A trailing dot, as
    // in "5.", leaves an empty last part, which fails.
    if (count == 4 || !parse_version_part(text.substr(0, dot), parts[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Later components hold 31 bits; cutting a larger value down would send
  // a different version, so such a text counts as unparsable instead.
  constexpr std::uint32_t largest_later_part = 0x7FFF'FFFF;
  // Parts not given are still zero and pass. "1.2147483648" fails here, while 2147483648 as the
  // first part is accepted.
  if (std::max({parts[1], parts[2], parts[3]}) > largest_later_part) return false;
  numeric_version parsed;
  parsed.first = parts[0];
  parsed.second = parts[1] & largest_later_part;
  parsed.has_second = count > 1;
  parsed.third = parts[2] & largest_later_part;
  parsed.has_third = count > 2;
  parsed.fourth = parts[3] & largest_later_part;
  parsed.has_fourth = count > 3;
  version = parsed;
  return true;
}

numeric_version parse_kernel_release(std::string_view release) {
  numeric_version version;
  // The result can be ignored because a failed parse leaves version zeroed. A release like
  // "6.8.-rc1" is cut to "6.8." and so becomes unknown.
  parse_numeric_version(release.substr(0, release.find_first_not_of("0123456789.")), version);
  return version;
}

numeric_version host_os_version() {
  const auto release = core::kernel_release();
  return release ? parse_kernel_release(*release) : numeric_version{};
}

numeric_version host_libc_version() {
  numeric_version version;
  parse_numeric_version(core::libc_version(), version);
  return version;
}

std::string format_numeric_version(const numeric_version& version) {
  std::string text = fmt::format("{}", version.first);
  // The flag decides, not the value, so "5.0" prints as "5.0" and not "5". The braces make a
  // temporary, since a bit-field cannot bind to the reference parameters of fmt::format.
  if (version.has_second) text += fmt::format(".{}", std::uint32_t{version.second});
  if (version.has_third) text += fmt::format(".{}", std::uint32_t{version.third});
  if (version.has_fourth) text += fmt::format(".{}", std::uint32_t{version.fourth});
  return text;
}

}  // namespace cli::cloud
