// The command entry functions. Each takes the process's unchanged argument
// vector (argv[1] is the command word) and the program version, and returns
// the exit status: 0 on success or after help, 1 after a failure it printed.
#pragma once

#include <string_view>

namespace cli {

int cmd_install(int argc, char** argv, std::string_view version);
int cmd_cache(int argc, char** argv, std::string_view version);
/// Exit statuses of their own for each answer: see status_exit and
/// verify_exit in app/inspection_output.h.
int cmd_status(int argc, char** argv, std::string_view version);
int cmd_verify(int argc, char** argv, std::string_view version);

}  // namespace cli
