// The entry point: looks at the command word only and hands the rest to the
// command, catching whatever a command lets escape.
#include <exception>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "app/commands.h"
#include "core/process.h"

namespace {

constexpr std::string_view program_version = FENNIK_VERSION;

constexpr const char* usage_text =
    "Usage:\n"
    "  fennik [--help] [--version] [<command>] [<options>]\n"
    "  \n"
    "  --help     Display this usage information and exit.\n"
    "  --version  Display the installed version of fennik and exit.\n"
    "\n"
    "  Extended product documentation is available at: "
    "https://docs.corvane.example/fennik\n"
    "\n"
    "  Commands:\n"
    "    install  Download latest velqor version.\n"
    "    cache    Create preinstall cache of latest velqor.\n"
    "    status   Show whether velqor is installed at a location.\n"
    "    verify   Check an installation against its record.\n"
    "\n"
    "   Use 'fennik <command> --help' to read about a specific command.\n";

void print_usage() { fmt::print("{}\n", usage_text); }

// Taking the word as a string_view makes == compare characters; two const char* would compare
// addresses.
bool is(const char* argument, std::string_view word) { return argument == word; }

/// Whether `command` answers on standard output with its answer alone, for
/// scripts: its warnings go to standard error.
bool answers_alone(const char* command) { return is(command, "status") || is(command, "verify"); }

int dispatch(int argc, char** argv) {
  const char* command = argv[1];
  if (core::is_superuser()) {
    fmt::print(answers_alone(command) ? stderr : stdout,
               "WARNING: fennik is running with elevated privileges. Updated and newly created "
               "files might not be accessible to other users due to permission issues.\n");
  }
  if (is(command, "--help") || is(command, "help")) {
    print_usage();
    return 0;
  }
  if (is(command, "install")) return cli::cmd_install(argc, argv, program_version);
  if (is(command, "cache")) return cli::cmd_cache(argc, argv, program_version);
  if (is(command, "status")) return cli::cmd_status(argc, argv, program_version);
  if (is(command, "verify")) return cli::cmd_verify(argc, argv, program_version);
  if (is(command, "--version")) {
    fmt::print("Corvane fennik {}\n", program_version);
    return 0;
  }
  fmt::print("No such command: {}\n", command);
  print_usage();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any command can write: with SIGXFSZ ignored, a write past the file size limit
  // fails with an error that can be reported, instead of the signal ending the process.
  if (const std::error_code ec = core::ignore_file_size_signal()) {
    fmt::print(stderr, "Fatal error: Failed to ignore SIGXFSZ: {}\n", ec.message());
    return 1;
  }
  if (argc <= 1) {
    print_usage();
    return 1;
  }
  // Catching here also makes sure that the stack is unwound and destructors run; an uncaught
  // exception may end the process without that.
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Fatal error: {}\n", e.what());
    return 1;
  }
}
