// Unpacks a package (see archive_input.h for what the input stands for)
// with a verifier that accepts any signature, and checks afterwards that
// nothing outside the destination was created or changed: not through
// ".." in names, absolute names or names leading through symbolic links.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/package/unpack.h"
#include "archive_failures.h"
#include "archive_input.h"
#include "unpack_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_support::unpack_sandbox sandbox;
  const std::string package = fuzz_support::package_of(data, size);
  sandbox.prepare(package);
  fuzz_support::expect_only_archive_failures(
      [&] {
        cli::unpack_package(sandbox.package_path().string(), sandbox.destination().string(),
                            fuzz_support::accepting_options());
      },
      true);
  sandbox.check_nothing_outside(package);
  return 0;
}
