/*
 * Checks the bytes, file mode and failures of writing config.info, both through an open directory
 * handle and through a plain path. The handle tests share a fixture that opens the temporary
 * directory once; its write() first removes an earlier config.info, because the handle form
 * refuses a name that is taken. Results are compared as whole text, with the output of Boost's
 * INFO writer, and by reading the file back through the installation reader. The last test takes
 * the escaping alone and undoes it with the reader's own expansion.
 */
#include "app/config/installation_config_writer.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/config/installation_config.h"
#include "core/directory_handle.h"
#include "core/process.h"
#include "core/property_tree/detail/info_parser_reader.h"
#include "support/test_support.h"

namespace {

using boost::property_tree::ptree;
using namespace std::string_literals;

using options_t = cli::config_options_t;

/// What is written when no option is given.
const std::string no_options_text =
    "configuration\n{\n    proxy\n    {\n        enabled false\n        server \"\"\n"
    "        port 8080\n        username \"\"\n        password \"\"\n    }\n}\n";

/// Writes config.info below the open installation directory, as the
/// install command does.
class installation_config_writer : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    ASSERT_NO_ERROR(core::fs::directory_handle::current().open_directory(path(), directory_));
  }
  /// Writes config.info anew.
  void write(const options_t& o) {
    // remove() returns false when there is no such file, so the first call in a test passes too.
    // Without this line the second case of a table would fail with "File exists".
    std::filesystem::remove(path("config.info"));
    cli::write_installation_config(directory_, path(), o);
  }
  std::string written() { return test_support::read_file(path("config.info")); }

  core::fs::directory_handle directory_;
};

TEST_F(installation_config_writer, writes_the_example_with_mode_0640) {
  // The umask belongs to the whole process, so it is set just for this call and put back before
  // any check. 022 takes nothing from 0640, whereas a file created with 0666 would come out as
  // 0644 and fail below.
  const mode_t old_umask = ::umask(022);
  write({.stream = "beta"s, .offline_server = "srv01"s});
  ::umask(old_umask);

  EXPECT_EQ(written(),
            "configuration\n"
            "{\n"
            "    updates\n"
            "    {\n"
            "        stream beta\n"
            "    }\n"
            "    proxy\n"
            "    {\n"
            "        enabled false\n"
            "        server \"\"\n"
            "        port 8080\n"
            "        username \"\"\n"
            "        password \"\"\n"
            "    }\n"
            "    offline\n"
            "    {\n"
            "        server srv01\n"
            "    }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("config.info").c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Set but empty is not the same as unset. An empty proxy server still enables the proxy and takes
// its port from the options, and an empty stream still gets its updates section; an empty offline
// server writes no section. On quoting, a value with blanks is put in quotes with its inner quotes
// escaped, while a lone backslash is doubled without quotes, so a\b becomes a\\b.
TEST_F(installation_config_writer, chooses_keys_and_defaults_from_the_options) {
  const struct {
    const char* name;
    options_t options;
    // Holds the complete file, so an extra or missing section fails just as a wrong value does.
    std::string text;
  } cases[] = {
      {"no options", {}, no_options_text},
      // Without a proxy server the other proxy options are ignored.
      {"proxy options without server",
       {.proxy_port = 3128, .proxy_user = "u"s, .proxy_password = "p"s, .offline_server = ""s},
       no_options_text},
      {"empty stream",
       {.stream = ""s},
       "configuration\n{\n    updates\n    {\n        stream \"\"\n    }\n    proxy\n    {\n"
       "        enabled false\n        server \"\"\n        port 8080\n        username \"\"\n"
       "        password \"\"\n    }\n}\n"},
      {"proxy with credentials",
       {.proxy_server = "proxy.example"s,
        .proxy_port = 0,
        .proxy_user = "me"s,
        .proxy_password = "a \"b\" c\\d"s},
       "configuration\n{\n    proxy\n    {\n        enabled true\n"
       "        server proxy.example\n        port 0\n        username me\n"
       "        password \"a \\\"b\\\" c\\\\d\"\n    }\n}\n"},
      {"empty proxy server",
       {.proxy_server = ""s, .proxy_port = 65535},
       "configuration\n{\n    proxy\n    {\n        enabled true\n        server \"\"\n"
       "        port 65535\n        username \"\"\n        password \"\"\n    }\n}\n"},
      {"backslash only",
       {.proxy_server = "p"s, .proxy_port = 1, .proxy_password = "a\\b"s},
       "configuration\n{\n    proxy\n    {\n        enabled true\n        server p\n"
       "        port 1\n        username \"\"\n        password a\\\\b\n    }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.options);
    EXPECT_EQ(written(), c.text);
  }
}

// Boost's own INFO writer with the same settings is the reference layout.
TEST_F(installation_config_writer, writes_the_bytes_of_the_reference_writer) {
  // The values mix blanks, braces, semicolons, quotes, control characters and UTF-8. The s suffix
  // keeps the full length of a literal: the password with a NUL inside has five characters and
  // would end after three without it.
  const options_t cases[] = {
      {.stream = "beta"s, .offline_server = "srv01"s},
      {.stream = ""s,
       .proxy_server = ""s,
       .proxy_port = 0,
       .proxy_user = ""s,
       .proxy_password = ""s},
      {.stream = "with space"s,
       .proxy_server = "p {x}"s,
       .proxy_port = 8080,
       .proxy_user = "semi;colon"s,
       .proxy_password = "q\"uo\"te"s,
       .offline_server = "tab\tbed"s},
      {.stream = "back\\slash"s,
       .proxy_server = "line\nfeed"s,
       .proxy_port = 80,
       .proxy_user = "ctl\a\b\f\r\v"s,
       .proxy_password = "nul\0x"s},
      {.proxy_server = "h"s, .proxy_port = 65535, .proxy_password = "\xC3\xA9t\xC3\xA9"s},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options.proxy_password.value_or("(no password)"));
    write(options);

    // The tree is filled in the order of the expected file, since put() appends a new child at the
    // end and write_info() prints children in that order.
    ptree tree;
    if (options.stream) tree.put("configuration.updates.stream", *options.stream);
    tree.put("configuration.proxy.enabled", options.proxy_server ? "true" : "false");
    tree.put("configuration.proxy.server", options.proxy_server.value_or(""));
    // The port is dereferenced unchecked, so a case that sets proxy_server must set proxy_port
    // too.
    tree.put("configuration.proxy.port", options.proxy_server ? *options.proxy_port : 8080);
    tree.put("configuration.proxy.username",
             options.proxy_server ? options.proxy_user.value_or("") : "");
    tree.put("configuration.proxy.password",
             options.proxy_server ? options.proxy_password.value_or("") : "");
    // An empty offline server is left out here, unlike the empty stream above, which is put into
    // the tree.
    if (options.offline_server && !options.offline_server->empty())
      tree.put("configuration.offline.server", *options.offline_server);
    std::ostringstream expected;
    boost::property_tree::write_info(expected, tree,
                                     boost::property_tree::info_writer_make_settings(' ', 4));
    EXPECT_EQ(written(), expected.str());
  }
}

TEST_F(installation_config_writer, what_is_written_reads_back) {
  // The password needs quoting for its blank and escaping for its quote and backslash, so the
  // reader has to undo both.
  write({.stream = "stable"s,
         .proxy_server = "proxy.example"s,
         .proxy_port = 3128,
         .proxy_user = "me"s,
         .proxy_password = "p\"a ss\\word;"s,
         .offline_server = "srv"s});
  // The writer was given the installation directory; the reader is given the path of the file
  // itself.
  const auto config = cli::read_installation_config(directory_, path("config.info"));
  // Stops the test here if there is no proxy, since the next lines dereference it.
  ASSERT_TRUE(config.proxy);
  EXPECT_EQ(config.proxy->server, "proxy.example");
  EXPECT_EQ(config.proxy->port, 3128);
  EXPECT_EQ(config.proxy->username, "me");
  EXPECT_EQ(config.proxy->password, "p\"a ss\\word;");
  EXPECT_EQ(config.update_stream, "stable");
  EXPECT_EQ(config.offline_server, "srv");
  EXPECT_FALSE(config.connections);
}

// The writer accepts values that the reader refuses: an empty stream or proxy server is written as
// "" and then reported as missing.
TEST_F(installation_config_writer, read_back_rejects_what_the_options_left_empty) {
  const struct {
    options_t options;
    std::string what;
  } cases[] = {
      {{.stream = ""s}, "updates configuration: missing stream"},
      {{.proxy_server = ""s, .proxy_port = 1},
       "configuration.proxy.server is required but missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.options);
    try {
      (void)cli::read_installation_config(directory_, path("config.info"));
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what.c_str());
    }
  }
}

TEST_F(installation_config_writer, proxy_server_without_port_writes_nothing) {
  try {
    write({.proxy_server = "proxy.example"s, .proxy_user = "u"s});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Proxy port number not specified.");
  }
  // Not even an empty config.info may stay behind, because the next attempt through the handle
  // would then be refused as "File exists".
  EXPECT_FALSE(std::filesystem::exists(path("config.info")));
}

// Nothing that was there before is written to: a file, a link (to a file
// or to nowhere), a FIFO (never waited for), a directory all stay as they
// were.
TEST_F(installation_config_writer, refuses_anything_already_at_the_name) {
  namespace stdfs = std::filesystem;
  // Known text in the target makes a write through a planted link visible.
  test_support::write_file(path("target"), "theirs");
  for (const auto& c : test_support::planted_entries) {
    SCOPED_TRACE(c.kind);
    test_support::plant_entry(c.kind, path("config.info"), path("target"));
    // Calls the function directly, because the fixture's write() would remove the planted entry
    // first.
    EXPECT_EQ(test_support::failure_text(
                  [&] { cli::write_installation_config(directory_, path(), options_t{}); }),
              path("config.info") + ": File exists");
    // symlink_status() looks at the entry itself, so a link replaced by a regular file is noticed.
    EXPECT_EQ(stdfs::symlink_status(path("config.info")).type(), c.type);
    EXPECT_EQ(test_support::read_file(path("target")), "theirs");
    // Just the regular file is read back; opening a FIFO that has no writer would block.
    if (c.type == stdfs::file_type::regular) {
      EXPECT_EQ(test_support::read_file(path("config.info")), "theirs");
    }
  }
}

TEST_F(installation_config_writer, failed_write_is_a_bad_write) {
  // Past the file-size limit a write fails with EFBIG, once SIGXFSZ is
  // ignored as the program ignores it.
  ASSERT_NO_ERROR(core::ignore_file_size_signal());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit lowered = saved;
  // Sixteen bytes end shortly after the first line, so the shortest configuration cannot fit. Only
  // the soft limit is lowered, as an unprivileged process could not raise the hard limit again.
  lowered.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  // The error is copied out and checked after the limit is restored, since the limit also applies
  // to files the test framework writes. If nothing is thrown, both strings stay empty and the
  // checks fail.
  std::string code, what;
  try {
    write({});
  } catch (const std::ios_base::failure& e) {
    code = e.code().message();
    what = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(code, std::make_error_code(std::io_errc::stream).message());
  EXPECT_EQ(what, "bad write: iostream error");
}

// The path form opens config.info by its path, as the file sink does.
class installation_config_writer_by_path : public test_support::temp_dir_test {
 protected:
  void write(const std::string& install_path) {
    // All six options are unset, so the result is no_options_text.
    cli::write_installation_config(install_path, {}, {}, {}, {}, {}, {});
  }
};

TEST_F(installation_config_writer_by_path, truncates_an_existing_file) {
  // The old content is longer than the new text, so a file that was not truncated would show a
  // tail of x.
  test_support::write_file(path("config.info"), std::string(1000, 'x'));
  write(path());
  EXPECT_EQ(test_support::read_file(path("config.info")), no_options_text);
}

TEST_F(installation_config_writer_by_path, missing_directory) {
  EXPECT_EQ(test_support::failure_text([&] { write(path("missing")); }),
            path("missing/config.info") + ": No such file or directory");
}

TEST_F(installation_config_writer_by_path, a_link_is_followed_and_a_failed_write_is_a_bad_write) {
  // /dev/full can be opened but fails writes with ENOSPC. Reaching that failure shows that the
  // path form follows the link, which the handle form refuses.
  std::filesystem::create_symlink("/dev/full", path("config.info"));
  try {
    write(path());
    FAIL() << "no error";
  } catch (const std::ios_base::failure& e) {
    EXPECT_EQ(e.code(), std::io_errc::stream);
    EXPECT_STREQ(e.what(), "bad write: iostream error");
  }
}

TEST(create_escapes, escapes_what_the_reader_expands) {
  // The tab and the single quote pass through unescaped. The s suffix keeps the leading NUL, which
  // would otherwise make the input empty.
  EXPECT_EQ(cli::create_escapes("\0\a\b\n\v\f\r\"\\\t'x"s), R"(\0\a\b\n\v\f\r\"\\)"
                                                            "\t'x");

  // Covers the bytes 0 to 127, followed by UTF-8 sequences of two, three and four bytes, which
  // must come back unchanged.
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  every_ascii += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string escaped = cli::create_escapes(every_ascii);
  EXPECT_EQ(
      core::property_tree::detail::expand_escapes(escaped.data(), escaped.data() + escaped.size()),
      every_ascii);
}

}  // namespace
