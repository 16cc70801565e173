// fennik-unpack: unpacks one package with the built-in keys, as the install
// command does, without the download or the rest of an installation. Used
// by the end-to-end tests of the package format and the packaging tool.
//
//   fennik-unpack PACKAGE DESTINATION
#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "app/interruption.h"
#include "app/package/openssl_providers.h"
#include "app/package/package_keys.h"
#include "app/package/package_verifier.h"
#include "app/package/unpack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "Usage: fennik-unpack PACKAGE DESTINATION\n");
    return 1;
  }
  try {
    cli::watch_for_interruptions();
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
