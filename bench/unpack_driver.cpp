// fennik-unpack: unpacks one package with the built-in keys, as the install
// command does. Used by the end-to-end tests.
//
//   fennik-unpack PACKAGE DESTINATION
#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "app/package/openssl_providers.h"
#include "app/package/package_keys.h"
#include "app/package/package_verifier.h"
#include "app/package/unpack.h"
#include "core/interrupt.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "Usage: fennik-unpack PACKAGE DESTINATION\n");
    return 1;
  }
  core::record_interrupting_signals();
  try {
    const cli::openssl_providers providers;
    cli::archive_options_t options;
    options.package_key = cli::package_key();
    options.package_verifier = cli::make_package_verifier();
    cli::unpack_package(argv[1], argv[2], options);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "Fatal error: {}\n", e.what());
    return 1;
  }
}
