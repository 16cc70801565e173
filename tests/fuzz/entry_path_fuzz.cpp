// Takes the input as one entry name: checks the path that extraction maps
// it to, then unpacks a package holding just that entry (a regular file)
// and checks where it went. A name whose mapped path has a ".." component
// must fail with nothing created; any other name must not be refused
// (there is no link to lead it out) and must come out, if at all, exactly
// at the destination joined with its mapped path; nothing may appear
// outside the destination either way.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/package/unpack.h"
#include "archive_failures.h"
#include "archive_input.h"
#include "core/fs.h"
#include "core/small_vector.h"
#include "unpack_sandbox.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

/// Whether the kernel would climb on resolving `name`: a ".." between
/// slashes. (The path iterator reads a leading "//.." as a root name.)
bool has_dot_dot(std::string_view name) {
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

/// A name that climbs keeps climbing once mapped, and a mapped path that
/// does not climb stays below the destination it is joined to. (A first
/// component "...update" maps to "..": such a path must be refused too.)
void check_mapping(std::string_view name, const std::string& relative) {
  if (has_dot_dot(name)) check(has_dot_dot(relative));
  if (has_dot_dot(relative)) return;
  core::small_vector<char, 256> joined;
  core::fs::path::append(joined, "/destination", relative);
  const std::string_view target = core::as_string_view(joined);
  check(target == "/destination" || target.starts_with("/destination/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_support::unpack_sandbox sandbox;
  if (size == 0 || size > cli::max_entry_name) return -1;  // no entry, or not one the reader takes
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string relative = cli::entry_relative_path(name);
  check_mapping(name, relative);

  const std::string package =
      fuzz_support::base_package(test_support::entry_stream({{name, "x", 0644, 0}}));
  sandbox.prepare(package);
  bool unpacked = false;
  std::string refusal;
  try {
    cli::unpack_package(sandbox.package_path().string(), sandbox.destination().string(),
                        fuzz_support::accepting_options());
    unpacked = true;
  } catch (const std::system_error&) {
  } catch (const std::runtime_error& e) {
    refusal = e.what();
    check(refusal == "bad update, wrong platform" ||
          // what() ends at a NUL byte of the name.
          refusal == ("Refusing archive entry outside the destination: " + name).c_str());
  }
  if (has_dot_dot(relative)) {
    check(!unpacked);
    check(std::filesystem::is_empty(sandbox.destination()));
  } else if (!unpacked) {
    check(refusal.empty() || refusal == "bad update, wrong platform");
  } else {
    core::small_vector<char, 256> joined;
    core::fs::path::append(joined, sandbox.destination().string(), relative);
    const std::string target(core::as_string_view(joined));
    struct stat status {};
    check(::lstat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode));
    check(fuzz_support::unpack_sandbox::read(target) == "x");
  }
  sandbox.check_nothing_outside(package);
  return 0;
}
