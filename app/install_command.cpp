#include <exception>

#include <fmt/core.h>

#include "app/command_options.h"
#include "app/commands.h"

namespace cli {

int cmd_install(int argc, char** argv, std::string_view /*version*/) {
  command_options options;
  if (!parse_command_line(command_kind::install, argc, argv, options)) return 0;
  try {
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "Fatal error: {}\n", e.what());
    return 1;
  }
}

}  // namespace cli
