/*
 * Checks which proxy password cli::parse_command_line leaves in the options when the option, the
 * environment variable, both or neither are given, and how it words a refusal. Each case sets the
 * variable through a scoped guard, builds an argv with parse(), then compares either the exception
 * text or the parsed options. The password table runs for install and cache alike. The help,
 * status and verify tests put a malformed variable in place and expect it to go unnoticed.
 */
#include "app/command_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::failure_text;

/// Sets FENNIK_PROXY_PASSWORD (unset for none) for one test.
class proxy_password_environment {
 public:
  // Without a value the variable is removed rather than left alone, so one inherited from the
  // shell that runs the tests cannot reach a case.
  explicit proxy_password_environment(const std::optional<std::string>& value) {
    // An empty string takes this branch too: set but empty and not set are different inputs, and
    // the table below has a row for each.
    if (value) {
      ::setenv(cli::proxy_password_variable, value->c_str(), 1);
    } else {
      ::unsetenv(cli::proxy_password_variable);
    }
  }
  ~proxy_password_environment() { ::unsetenv(cli::proxy_password_variable); }
  // A copy would unset the variable in its destructor while the first guard still counts on it.
  proxy_password_environment(const proxy_password_environment&) = delete;
  proxy_password_environment& operator=(const proxy_password_environment&) = delete;
};

/// Parses "fennik COMMAND LOCATION ARGUMENTS..." into `options`.
bool parse(cli::command_kind kind, std::vector<std::string> arguments,
           cli::command_options& options) {
  arguments.insert(arguments.begin(),
                   {"fennik", kind == cli::command_kind::install ? "install" : "cache", "/opt/x"});
  // The pointers refer into `arguments`, so they are gathered only after the insertion above,
  // which may move the strings. The vector is taken by value, which gives writable characters that
  // live until the parser returns.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return cli::parse_command_line(kind, static_cast<int>(argv.size()), argv.data(), options);
}

TEST(parse_command_line, takes_the_proxy_password_from_the_environment_when_the_option_is_absent) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    std::optional<std::string> expected;  // the password, none when absent
    std::string failure;
    // The default lets a row leave this out; the one row that sets it to false shows that the
    // variable is checked even when no proxy is asked for.
    bool proxy_server = true;  // --proxy-server and --proxy-port given
  } cases[] = {
      {"neither", {}, std::nullopt, std::nullopt, ""},
      {"the option", {"--proxy-password", "opt"}, std::nullopt, "opt", ""},
      {"the variable", {}, "env", "env", ""},
      {"the variable, blanks, quotes and backslashes kept", {}, "a \"b\\ c", "a \"b\\ c", ""},
      {"the variable set but empty", {}, "", std::nullopt, ""},
      {"both: the option wins", {"--proxy-password", "opt"}, "env", "opt", ""},
      {"an empty option wins too", {"--proxy-password", ""}, "env", "", ""},
      {"the option wins over a variable it would refuse",
       {"--proxy-password", "opt"},
       "bad\n",
       "opt",
       ""},
      {"the variable without a proxy server is still checked",
       {},
       "hunter\t2",
       std::nullopt,
       "The value of FENNIK_PROXY_PASSWORD holds a control character",
       false},
      {"a line feed",
       {},
       "hunter\n2",
       std::nullopt,
       "The value of FENNIK_PROXY_PASSWORD holds a control character"},
      {"DEL",
       {},
       "hunter\x7f",
       std::nullopt,
       "The value of FENNIK_PROXY_PASSWORD holds a control character"},
      {"not UTF-8",
       {},
       "hunter2\xe9",
       std::nullopt,
       "The value of FENNIK_PROXY_PASSWORD is not valid UTF-8"},
      {"the option's own checks name the option",
       {"--proxy-password", "bad\r"},
       "env",
       std::nullopt,
       "The value of --proxy-password holds a control character"},
  };
  for (const auto kind : {cli::command_kind::install, cli::command_kind::cache}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << (kind == cli::command_kind::install ? " (install)" : " (cache)"));
      // Has to exist before parse() runs and goes at the end of each pass, so no row sees the
      // variable of the row before it.
      const proxy_password_environment env(c.variable);
      std::vector<std::string> arguments;
      if (c.proxy_server) arguments = {"--proxy-server", "127.0.0.1", "--proxy-port", "1"};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      cli::command_options options;
      const std::string failure =
          failure_text([&] { EXPECT_TRUE(parse(kind, arguments, options)); });
      // After a refusal only the message counts; what the options hold by then is not checked.
      if (!c.failure.empty()) {
        EXPECT_EQ(failure, c.failure);
        continue;
      }
      EXPECT_EQ(failure, "(no exception)");
      // Compared as optionals so that an empty password stays apart from none: --proxy-password ""
      // expects "", while an empty variable expects nullopt.
      EXPECT_EQ(options.proxy_password ? std::optional<std::string>(*options.proxy_password)
                                       : std::nullopt,
                c.expected);
    }
  }
}

TEST(parse_command_line, answers_help_without_reading_the_environment) {
  // The password cases show this value being refused, so getting no exception here means that help
  // is answered before the variable is checked.
  const proxy_password_environment env("hunter\n2");
  cli::command_options options;
  testing::internal::CaptureStdout();
  // Starts as true so that the check below passes only if parse() really returned false, not if it
  // threw before returning.
  bool parsed = true;
  const std::string failure =
      failure_text([&] { parsed = parse(cli::command_kind::cache, {"--help"}, options); });
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "(no exception)");
  EXPECT_FALSE(parsed);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // and leaves the rest of the help text free to change.
  EXPECT_EQ(printed.rfind("Usage:\n  fennik cache <cache-location>", 0), 0u) << printed;
  EXPECT_FALSE(options.proxy_password);
}

TEST(parse_command_line, status_and_verify_take_a_location_and_json_and_leave_the_proxy_alone) {
  // A value the install would refuse: these commands never read it.
  const proxy_password_environment environment(std::string("bad\n"));
  for (const cli::command_kind kind : {cli::command_kind::status, cli::command_kind::verify}) {
    cli::command_options plain;
    ASSERT_TRUE(parse(kind, {}, plain));
    EXPECT_EQ(plain.location, "/opt/x");
    EXPECT_FALSE(plain.json);
    EXPECT_FALSE(plain.proxy_password);
    cli::command_options json;
    ASSERT_TRUE(parse(kind, {"--json"}, json));
    EXPECT_TRUE(json.json);
  }
}

}  // namespace
