/*
 * Checks how the host is described: the distribution text built from os-release style files, and
 * the numeric versions of the C library and the kernel. The distribution tests write small fixture
 * files and pass both paths in, so the machine's own files play no part. The version tests are
 * tables of accepted and rejected texts, apart from the last one, which compares the running
 * system's values with a second source and is skipped if the kernel release has an unforeseen
 * form.
 */
#include "app/cloud/host_description.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "core/system_info.h"
#include "support/test_support.h"

namespace cli::cloud {
namespace {

TEST(parse_os_release, keeps_first_values_and_strips_only_outer_quotes) {
  const std::string text =
      "  # NAME=commented\n"
      "\n"
      "NAME=\"Fixture OS\"\n"
      "no equals sign here\n"
      "  VERSION = '12 (quoted)' \n"
      "NAME=second\n"
      "ESCAPED=\"a\\\"b\"\n"
      "URL=https://x.example/?a=b\r\n"
      "EMPTY=\"\"\n"
      "\tID=fixture";
  // The comment line and the line without an equals sign leave no entry, and the second NAME does
  // not replace the first. Only the outer quotes go, so the backslash inside ESCAPED stays. URL is
  // split at its first equals sign and loses its carriage return, and ID counts although no
  // newline follows it.
  const os_release_map expected = {
      {"NAME", "Fixture OS"}, {"VERSION", "12 (quoted)"},
      {"ESCAPED", "a\\\"b"},  {"URL", "https://x.example/?a=b"},
      {"EMPTY", ""},          {"ID", "fixture"},
  };
  EXPECT_EQ(parse_os_release(text), expected);
}

class host_os_distro_test : public test_support::temp_dir_test {};

TEST_F(host_os_distro_test, chooses_the_description_from_the_first_readable_file) {
  const struct {
    const char* name;
    std::optional<std::string> etc;  // none: the file does not exist
    std::optional<std::string> usr_lib;
    std::optional<std::string> expected;
  } cases[] = {
      {"pretty name wins",
       "PRETTY_NAME=\"Fixture 12\"\nNAME=Fixture\nVERSION=12\n",
       {},
       "Fixture 12"},
      {"empty pretty name",
       "PRETTY_NAME=\"\"\nNAME=\"Alpine Linux\"\nVERSION_ID=3.19.0\n",
       {},
       "Alpine Linux 3.19.0"},
      {"name prefers version",
       "NAME=Fixture\nVERSION_ID=12\nVERSION=\"12 (bookworm)\"\n",
       {},
       "Fixture 12 (bookworm)"},
      {"id prefers version id",
       "ID=fixture\nVERSION=\"12 (bookworm)\"\nVERSION_ID=12\n",
       {},
       "fixture 12"},
      {"id with version only",
       "ID=fixture\nVERSION=\"12 (bookworm)\"\n",
       {},
       "fixture 12 (bookworm)"},
      {"id without any version", "ID=arch\n", {}, std::nullopt},
      {"rolling release", "ID=arch\nVERSION_ID=rolling\n", {}, "arch rolling"},
      {"keys are case-sensitive", "pretty_name=x\nName=y\nVERSION=1\n", {}, std::nullopt},
      {"second file when the first is missing", {}, "ID=fixture\nVERSION_ID=3\n", "fixture 3"},
      {"first file wins", "ID=first\nVERSION_ID=1\n", "ID=second\nVERSION_ID=2\n", "first 1"},
      {"an empty first file is still read", "", "ID=second\nVERSION_ID=2\n", std::nullopt},
      {"no file at all", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each case, so that one left by an earlier case cannot stand in for a
    // missing one. An empty optional leaves the file absent, while an empty string creates an
    // empty file, and the two have different results.
    std::filesystem::remove_all(path("etc"));
    std::filesystem::remove_all(path("usr-lib"));
    if (c.etc) test_support::write_file(path("etc"), *c.etc);
    if (c.usr_lib) test_support::write_file(path("usr-lib"), *c.usr_lib);
    EXPECT_EQ(host_os_distro(path("etc"), path("usr-lib")), c.expected);
  }
}

TEST_F(host_os_distro_test, unreadable_first_path_falls_back) {
  // A directory at the first path exists but cannot be read as a file, which has to count the same
  // as a missing file.
  std::filesystem::create_directory(path("etc"));
  test_support::write_file(path("usr-lib"), "PRETTY_NAME=Fallback\n");
  EXPECT_EQ(host_os_distro(path("etc"), path("usr-lib")), "Fallback");
}

// One to four parts are accepted, digits only, with leading zeros dropped: "05.010" becomes 5.10.
// The first part may reach 4294967295, the later ones 2147483647. A version of zeros parses and
// keeps its parts when formatted, yet is not known.
TEST(numeric_version, parses_and_formats) {
  const struct {
    const char* text;
    bool parses;
    const char* formatted;  // of the result, "0" when unknown
    bool known;
  } cases[] = {
      {"2.35", true, "2.35", true},
      {"05.010", true, "5.10", true},
      {"1.2.3.4", true, "1.2.3.4", true},
      {"0", true, "0", false},
      {"0.0", true, "0.0", false},
      {"0.0.1", true, "0.0.1", true},
      {"00000000000000000000007", true, "7", true},
      {"4294967295", true, "4294967295", true},
      {"1.2147483647", true, "1.2147483647", true},
      {"1.2147483648", false, "0", false},  // later parts hold 31 bits
      {"1.2.3.4294967295", false, "0", false},
      {"1.2.3.4.5", false, "0", false},
      {"6.5.", false, "0", false},
      {".5", false, "0", false},
      {"1..2", false, "0", false},
      {"", false, "0", false},
      {"4294967296", false, "0", false},
      {"2.35a", false, "0", false},
      {"-1", false, "0", false},
      {"+1", false, "0", false},
      {" 1", false, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    numeric_version version;
    // Starting from 9.9.9 shows that a failed parse clears the old value instead of leaving it in
    // place.
    ASSERT_TRUE(parse_numeric_version("9.9.9", version));
    EXPECT_EQ(parse_numeric_version(c.text, version), c.parses);
    EXPECT_EQ(format_numeric_version(version), c.formatted);
    EXPECT_EQ(version.known(), c.known);
  }
}

// The text is cut at the first character that is neither digit nor dot, and the rest must then
// parse as a whole: "6.8.0-1-amd64" gives 6.8.0, but "6.5." keeps its last dot and so gives 0.
TEST(numeric_version, kernel_release_keeps_its_leading_digits_and_dots) {
  const struct {
    const char* release;
    const char* formatted;
  } cases[] = {
      {"6.8.0-1-amd64", "6.8.0"}, {"5.15.0-91-generic", "5.15.0"},
      {"6.1.0+", "6.1.0"},        {"6.5.", "0"},
      {"1.2.3.4.5-custom", "0"},  {"custom", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(format_numeric_version(parse_kernel_release(c.release)), c.formatted);
  }
}

TEST(numeric_version, host_versions_come_from_the_running_system) {
  // The same facts read another way: confstr, and the kernel's own file.
  std::string libc(64, '\0');
  // confstr counts the terminating null in its result, hence the one taken off.
  libc.resize(::confstr(_CS_GNU_LIBC_VERSION, libc.data(), libc.size()) - 1);
  ASSERT_EQ(libc.rfind("glibc ", 0), 0u) << libc;
  EXPECT_EQ(format_numeric_version(host_libc_version()), libc.substr(6));

  std::smatch release;
  const std::string kernel = test_support::read_file("/proc/sys/kernel/osrelease");
  // Exactly three numbers followed by a suffix are compared; a release such as "6.8.0" with
  // nothing after it does not match and skips the test.
  if (!std::regex_search(kernel, release, std::regex(R"(^(\d+\.\d+\.\d+)[-+~_a-z])"))) {
    GTEST_SKIP() << "kernel release of an unexpected form: " << kernel;
  }
  EXPECT_EQ(format_numeric_version(host_os_version()), release[1].str());
}

}  // namespace
}  // namespace cli::cloud
