/*
 * Checks the reading of config.info, from single port numbers up to files on disk. Most tests
 * parse text in memory and compare one line that describe builds from the whole record, so an
 * unexpected change in any printed member shows. The fixture then reads real files, either below
 * an open directory handle or by path, and checks which kinds of file are accepted and how
 * messages name them.
 */
#include "app/config/installation_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/directory_handle.h"
#include "core/property_tree/detail/info_parser_reader.h"
#include "core/property_tree/info_parser.h"
#include "core/property_tree/integral_translator.h"
#include "support/test_support.h"

namespace {

using boost::property_tree::ptree;

// Parses from memory under the name config.info, with no file involved.
ptree parse_text(const std::string& text) {
  ptree tree;
  core::property_tree::detail::read_info("", core::memory_buffer_ref(text, "text"), tree,
                                         "config.info", 0);
  return tree;
}

// The quotes make an empty user or password visible as '' in the expected lines.
std::string describe(const std::optional<cli::proxy_settings>& proxy) {
  if (!proxy) return "none";
  return fmt::format("{}:{} user '{}' password '{}'", proxy->server, proxy->port, proxy->username,
                     proxy->password);
}

// An absent value gives none without quotes and an empty one gives '', so the two cannot be
// confused.
std::string describe(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "none";
}

/// Every member of the record on one line, so that a table row states it all.
std::string describe(const cli::installation_config& config) {
  std::string out = fmt::format("proxy {}; stream {}; offline {}", describe(config.proxy),
                                describe(config.update_stream), describe(config.offline_server));
  // A missing connections block ends the line here, while a present but empty one adds ";
  // connections".
  if (!config.connections) return out;
  out += "; connections";
  for (const auto& [id, c] : *config.connections)
    out += fmt::format(" [{} server '{}' org {} group {} token {} ca {} proxy {}]", id, c.server,
                       describe(c.organization), describe(c.group), describe(c.token),
                       describe(c.ca_path), describe(c.proxy));
  return out;
}

// Folds the three outcomes into one string: "false" when there is no configuration section,
// "error: " and the message for an exception, otherwise the description of the record.
std::string parse(const std::string& text) {
  cli::installation_config config;
  try {
    if (!cli::parse_installation_config(config, parse_text(text))) return "false";
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  return describe(config);
}

// Only "true" in any letter case enables a proxy; "1", "yes" or a missing key leave it off. An
// enabled proxy needs a non-empty server, but a missing or bad port just becomes 0, as for 70000
// or "80a". An empty offline server counts as none, while an updates section without a stream is
// an error. Connections come out in order of id, not of the text: b is written first and printed
// second. A repeated id is refused.
TEST(installation_config, parses_and_validates) {
  const struct {
    std::string text;
    std::string result;
  } cases[] = {
      {"other { a 1 }", "false"},
      {"", "false"},
      {"configuration", "proxy none; stream none; offline none"},
      {"configuration { proxy { enabled false } }", "proxy none; stream none; offline none"},
      // A disabled proxy is not looked at any further.
      {"configuration { proxy { enabled false\nport x } }",
       "proxy none; stream none; offline none"},
      {"configuration { proxy { enabled 1\nserver p } }", "proxy none; stream none; offline none"},
      {"configuration { proxy { enabled yes\nserver p } }",
       "proxy none; stream none; offline none"},
      {"configuration { proxy { server p\nport 3128 } }", "proxy none; stream none; offline none"},
      {"configuration { proxy { enabled TRUE\nserver p\nport 3128 } }",
       "proxy p:3128 user '' password ''; stream none; offline none"},
      {"configuration { proxy { enabled true\nserver p\nport 08080\nusername u\npassword \"a b\" } "
       "}",
       "proxy p:8080 user 'u' password 'a b'; stream none; offline none"},
      {"configuration { proxy { enabled tRuE\nserver p\nport 65535 } }",
       "proxy p:65535 user '' password ''; stream none; offline none"},
      {"configuration { proxy { enabled true\nserver p\nport 70000 } }",
       "proxy p:0 user '' password ''; stream none; offline none"},
      {"configuration { proxy { enabled true\nserver p\nport 80a } }",
       "proxy p:0 user '' password ''; stream none; offline none"},
      {"configuration { proxy { enabled true\nserver p } }",
       "proxy p:0 user '' password ''; stream none; offline none"},
      {"configuration { proxy { enabled true\nport 1 } }",
       "error: configuration.proxy.server is required but missing"},
      {"configuration { proxy { enabled true\nserver \"\"\nport 1 } }",
       "error: configuration.proxy.server is required but missing"},
      {"configuration { updates { stream beta } }", "proxy none; stream 'beta'; offline none"},
      {"configuration { updates }", "error: updates configuration: missing stream"},
      {"configuration { updates { stream \"\" } }", "error: updates configuration: missing stream"},
      {"configuration { updates { channel beta } }",
       "error: updates configuration: missing stream"},
      {"configuration { offline { server srv01 } }", "proxy none; stream none; offline 'srv01'"},
      {"configuration { offline { server \"\" } }", "proxy none; stream none; offline none"},
      {"configuration { offline }", "proxy none; stream none; offline none"},
      {"configuration { connections }", "proxy none; stream none; offline none; connections"},
      {"configuration { connections { b { server s2 }\na { server s1\norganization \"\"\n"
       "group g\ntoken t\nca_path /c\nproxy { enabled true\nserver q\nport 1 } } } }",
       "proxy none; stream none; offline none; connections"
       " [a server 's1' org '' group 'g' token 't' ca '/c' proxy q:1 user '' password '']"
       " [b server 's2' org none group none token none ca none proxy none]"},
      {"configuration { connections { a { server s1 }\na { organization o } } }",
       "error: Multiple definitions of configuration.connections.a found. "
       "Connections must have unique ids."},
      {"configuration { connections { a { server \"\" } } }",
       "error: configuration.connections.a.server is empty"},
      {"configuration { connections { a { proxy { enabled true } \nserver s } } }",
       "error: configuration.connections.a.proxy.server is required but missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.result);
  }
}

// A missing server key surfaces as the property tree's own exception, unlike an empty one, which
// gets a message with the full path of the key. The catch names the type, since parse above would
// hide it.
TEST(installation_config, connection_without_server_is_a_bad_path) {
  cli::installation_config config;
  try {
    cli::parse_installation_config(config,
                                   parse_text("configuration { connections { a { group g } } }"));
    FAIL() << "no error";
  } catch (const boost::property_tree::ptree_bad_path& e) {
    EXPECT_STREQ(e.what(), "No such node (server)");
  }
}

// The offline section is valid and the updates section after it is not. "offline none" at the end
// shows that the good part was not stored before the error. The second call fails by returning
// false, and the earlier stream has to survive that too.
TEST(installation_config, failure_leaves_the_record_untouched) {
  cli::installation_config config;
  config.update_stream = "kept";
  EXPECT_THROW(cli::parse_installation_config(
                   config, parse_text("configuration { offline { server s }\nupdates }")),
               std::runtime_error);
  EXPECT_FALSE(cli::parse_installation_config(config, parse_text("x 1")));
  EXPECT_EQ(describe(config), "proxy none; stream 'kept'; offline none");
}

// Any number of leading zeros is allowed, and the value must fit 16 bits: 65535 passes and 65536
// does not. Signs, blanks, hexadecimal and fractions are refused, as is empty text.
TEST(integral_translator, reads_plain_decimal_digits_only) {
  const struct {
    std::string text;
    // No value means that the text is refused.
    std::optional<unsigned> value;
  } cases[] = {
      {"0", 0},      {"8080", 8080}, {"08080", 8080}, {"65535", 65535}, {"000000065535", 65535},
      {"65536", {}}, {"70000", {}},  {"", {}},        {"80a", {}},      {"+80", {}},
      {"-1", {}},    {" 80", {}},    {"80 ", {}},     {"0x50", {}},     {"8.0", {}},
  };
  const core::property_tree::integral_translator<std::uint16_t> translator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = translator.get_value(c.text);
    // Widened to unsigned, so that the result has the same type as the table's column.
    EXPECT_EQ(value ? std::optional<unsigned>(*value) : std::nullopt, c.value);
  }
  EXPECT_EQ(translator.put_value(8080).value_or(""), "8080");
}

/// Reads config.info below the open installation directory, as the install
/// command does.
class read_installation_config_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // Opens the temporary directory, so the base SetUp must have run. A failure here is fatal, and
    // the test body is then skipped.
    ASSERT_NO_ERROR(core::fs::directory_handle::current().open_directory(path(), directory_));
  }
  // Passes the open directory together with the full path of the file. Messages about opening and
  // parsing show only the file name, while the one for a file without a configuration section
  // shows the full path.
  cli::installation_config read(const std::string& name) {
    return cli::read_installation_config(directory_, path(name));
  }

  core::fs::directory_handle directory_;
};

TEST_F(read_installation_config_test, reads_the_file_and_names_it_in_messages) {
  test_support::write_file(path("config.info"),
                           "configuration\n{\n    updates\n    {\n        stream beta\n    }\n}\n");
  EXPECT_EQ(describe(read("config.info")), "proxy none; stream 'beta'; offline none");

  test_support::write_file(path("config.info"), "configuration\n{\n  x 1\n}\n}\n");
  try {
    (void)read("config.info");
    FAIL() << "no error";
  } catch (const boost::property_tree::info_parser::info_parser_error& e) {
    EXPECT_STREQ(e.what(), "config.info(5): unmatched }");
  }
}

// Only the file of that name itself is read: never through a link, and
// never anything but a regular file (a FIFO is not waited for).
TEST_F(read_installation_config_test, failures) {
  // Well-formed text without a configuration section: it can be opened and parsed, but is refused
  // for its content. As the link's target it also shows that the link itself causes that row's
  // failure, because following it would give the other message.
  test_support::write_file(path("other.info"), "settings { a 1 }");
  std::filesystem::create_symlink(path("other.info"), path("link.info"));
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(path("fifo.info").c_str(), 0600), 0);
  // No config.info is created in this test, which makes it the row for a missing file.
  const struct {
    std::string name;
    std::string what;
  } cases[] = {
      {"other.info", "bad velqor configuration file " + path("other.info")},
      {"config.info", "config.info: cannot open file for reading: No such file or directory"},
      {"link.info", "link.info: cannot open file for reading: Too many levels of symbolic links"},
      {"fifo.info", "fifo.info: cannot open file for reading: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::failure_text([&] { (void)read(c.name); }), c.what);
  }
}

// The path form opens the file by its path, a link at it followed.
TEST_F(read_installation_config_test, by_path_a_link_is_followed) {
  test_support::write_file(path("real.info"),
                           "configuration\n{\n    offline\n    {\n        server s1\n    }\n}\n");
  // The relative target is resolved from the link's own directory, where real.info lies.
  std::filesystem::create_symlink("real.info", path("config.info"));
  EXPECT_EQ(describe(cli::read_installation_config(path("config.info"))),
            "proxy none; stream none; offline 's1'");
  // The full path is passed in, yet the message holds only the last part of it.
  EXPECT_EQ(
      test_support::failure_text([&] { (void)cli::read_installation_config(path("missing")); }),
      "missing: cannot open file for reading: No such file or directory");
}

}  // namespace
