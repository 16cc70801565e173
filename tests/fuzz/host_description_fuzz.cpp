// Feeds arbitrary bytes to the host description's parsers: as os-release
// text (then the distribution choice), as a numeric version and as a
// kernel release. Beyond the sanitizers it checks what the query relies
// on: trimmed keys and values that view the input, a distribution text
// that is never empty, and versions that format to a text which parses
// back to the same version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/cloud/host_description.h"

namespace {

using namespace cli::cloud;

void check(bool condition) {
  if (!condition) std::abort();
}

bool views_into(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool is_trimmed(std::string_view text, std::string_view strip) {
  return text.empty() || (strip.find(text.front()) == std::string_view::npos &&
                          strip.find(text.back()) == std::string_view::npos);
}

bool same_version(const numeric_version& a, const numeric_version& b) {
  return a.first == b.first && a.second == b.second && a.has_second == b.has_second &&
         a.third == b.third && a.has_third == b.has_third && a.fourth == b.fourth &&
         a.has_fourth == b.has_fourth;
}

void check_os_release(std::string_view text) {
  const os_release_map keys = parse_os_release(text);
  for (const auto& [key, value] : keys) {
    check(views_into(key, text) && views_into(value, text));
    check(is_trimmed(key, " \t\n\v\f\r"));
    check(is_trimmed(value, " \t\n\v\f\r\"'"));
  }
  if (const auto distro = describe_os_release(keys)) check(!distro->empty());
}

void check_round_trip(const numeric_version& version) {
  numeric_version again;
  check(parse_numeric_version(format_numeric_version(version), again));
  check(same_version(version, again));
}

void check_versions(std::string_view text) {
  numeric_version version;
  if (parse_numeric_version(text, version)) {
    check_round_trip(version);
  } else {
    check(same_version(version, numeric_version{}));
  }
  const numeric_version kernel = parse_kernel_release(text);
  if (kernel.known()) check_round_trip(kernel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_os_release(text);
  check_versions(text);
  return 0;
}
