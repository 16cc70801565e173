/*
 * Fixes the line format of an installation record in both directions: the exact bytes the encoders
 * give, a written record read back field by field, and the message for each kind of damage. A
 * record is a header line followed by one JSON object per entry, each line ended by a line feed.
 * The fixture opens record.jsonl in the test's temporary directory, and the reader is used only
 * once the writer has been flushed and closed.
 */
#include "app/installation_record.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Hex takes two digits a byte: 64 for the 32 bytes of SHA-256, and 128 below for the 64 bytes of
// SHA-512.
const std::string sha256(64, 'a');
const std::string sha512(128, 'b');
// Has to stay below both digests: objects at namespace scope are initialized in the order they are
// defined in a file, and this one is built from the two. The order of the keys matters as well,
// since the encoder's output is compared as text.
const std::string header_line =
    R"({"record":"fennik installation record","format":1,"version":"1.2.3","stream":null,)"
    R"("package_size":42,"package_sha256":")" +
    sha256 + R"(","payload_sha512":")" + sha512 +
    R"(","installed_at":"2027-01-05T05:12:03Z","fennik":"2.6.4.0"})";

class installation_record_test : public test_support::temp_dir_test {
 protected:
  // The mode 0600 takes effect only when the flags include O_CREAT. A failed open is reported with
  // EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  core::unique_fd open_record(int flags) {
    const int fd = ::open(path("record.jsonl").c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return core::unique_fd(fd);
  }
  // The second argument is the name the reader uses in its messages, which is why the expected
  // texts say record.jsonl without a directory.
  cli::record_reader reader() { return cli::record_reader(open_record(O_RDONLY), "record.jsonl"); }
  /// The message of what reading the whole of `content` throws, "" if nothing.
  std::string failure_of(const std::string& content) {
    test_support::write_file(path("record.jsonl"), content);
    try {
      // Built inside the try so that damage is caught whether the constructor or next() throws.
      // The loop then reads to the end, so that damage on a later line is reached too.
      cli::record_reader read = reader();
      cli::record_entry_t entry;
      while (read.next(entry)) {}
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "";
  }
};

TEST_F(installation_record_test, lines_are_written_byte_for_byte) {
  cli::record_header_t header{"1.2.3", std::nullopt,           42,       sha256,
                              sha512,  "2027-01-05T05:12:03Z", "2.6.4.0"};
  EXPECT_EQ(cli::encode_record_header(header), header_line);
  const struct {
    cli::record_entry_t entry;
    std::string line;
  } cases[] = {
      {{"bin/velqor", cli::record_entry_type::file, 04755, 0, 7, 3, "", std::string(32, 'c')},
       R"({"path":"bin/velqor","type":"file","mode":"4755","uid":0,"gid":7,"size":3,)"
       R"("xxh3_128":")" +
           std::string(32, 'c') + R"("})"},
      {{"q\"\\\t\x01\xc3\xa9", cli::record_entry_type::directory, 0700, 0, 0, 0, "", ""},
       "{\"path\":\"q\\\"\\\\\\t\\u0001\xc3\xa9\",\"type\":\"directory\",\"mode\":\"0700\",\"uid\":"
       "0,"
       "\"gid\":0,\"size\":0}"},
      {{"lib", cli::record_entry_type::directory, 02755, 1, 2, 0, "", ""},
       R"({"path":"lib","type":"directory","mode":"2755","uid":1,"gid":2,"size":0})"},
      {{"lib/l\xff", cli::record_entry_type::symlink, 0777, 0, 0, 5, "\"a\xfe\"\n", ""},
       R"({"path_hex":"6c69622f6cff","type":"symlink","mode":"0777","uid":0,"gid":0,"size":5,)"
       R"("target_hex":"2261fe220a"})"},
      {{"l", cli::record_entry_type::symlink, 0777, 0, 0, 5, "d\xc3\xa9j\xc3\xa0", ""},
       "{\"path\":\"l\",\"type\":\"symlink\",\"mode\":\"0777\",\"uid\":0,\"gid\":0,\"size\":5,"
       "\"target\":\"d\xc3\xa9j\xc3\xa0\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cli::encode_record_entry(c.entry), c.line);
  }
}

TEST_F(installation_record_test, what_is_written_is_read_back_whatever_the_names_hold) {
  // The optional fields are the other way round from the test above, a stream but no version, and
  // the package size needs more than 32 bits.
  const cli::record_header_t header{std::nullopt,           "beta",   1ULL << 40, sha256, sha512,
                                    "2027-01-05T05:12:03Z", "2.6.4.0"};
  // Picked for their edges: 4294967295 is the largest 32-bit uid, 1ULL << 33 a size beyond 32
  // bits, and the link target has a byte that is not UTF-8. That target is 4 bytes long and its
  // size says 4, because the reader refuses a link whose size differs.
  std::vector<cli::record_entry_t> entries = {
      {"bin", cli::record_entry_type::directory, 0755, 0, 0, 0, "", ""},
      {"bin/n\xff a\nme", cli::record_entry_type::file, 06711, 4294967295u, 5, 1ULL << 33, "",
       "0123456789abcdef0123456789abcdef"},
      {"q\"\\\t\x01\x7f\xc3\xa9\b\f\r", cli::record_entry_type::file, 0644, 0, 0, 1, "",
       std::string(32, 'e')},
      {"bin/empty", cli::record_entry_type::file, 0600, 0, 0, 0, "", std::string(32, '0')},
      {"bin/link", cli::record_entry_type::symlink, 0777, 0, 0, 4, std::string("..\x80/", 4), ""},
  };
  // Enough lines that the reader's buffer wraps around many times.
  for (int i = 0; i < 5000; ++i) {
    // The run of x grows from 1 to 300 and starts again (299 gives 300, 300 gives 1), so lines end
    // at many different places in the buffer. The number at the end keeps each path distinct.
    entries.push_back(
        {"share/" + std::string(static_cast<std::size_t>(i % 300) + 1, 'x') + std::to_string(i),
         cli::record_entry_type::file, 0644, 0, 0, static_cast<std::uint64_t>(i), "",
         std::string(32, 'f')});
  }
  {
    // O_EXCL makes the open fail if a record is already there. The block around the writer
    // destroys it before the reader opens the file.
    cli::record_writer writer(open_record(O_WRONLY | O_CREAT | O_EXCL), "record.jsonl");
    writer.write(header);
    for (const auto& entry : entries) writer.write(entry);
    writer.flush();
  }

  cli::record_reader read = reader();
  EXPECT_EQ(read.header().version, std::nullopt);
  EXPECT_EQ(read.header().stream, "beta");
  EXPECT_EQ(read.header().package_size, 1ULL << 40);
  EXPECT_EQ(read.header().package_sha256, sha256);
  EXPECT_EQ(read.header().payload_sha512, sha512);
  EXPECT_EQ(read.header().installed_at, "2027-01-05T05:12:03Z");
  EXPECT_EQ(read.header().fennik_version, "2.6.4.0");
  // One entry serves for all the reads, so next() has to clear what a line does not carry: after
  // "bin/link" the next file must come back with an empty target.
  cli::record_entry_t entry;
  for (const auto& written : entries) {
    // Stops at the first missing entry instead of comparing leftover fields thousands of times.
    ASSERT_TRUE(read.next(entry));
    EXPECT_EQ(entry.path, written.path);
    EXPECT_EQ(entry.type, written.type);
    EXPECT_EQ(entry.mode, written.mode);
    EXPECT_EQ(entry.uid, written.uid);
    EXPECT_EQ(entry.gid, written.gid);
    EXPECT_EQ(entry.size, written.size);
    EXPECT_EQ(entry.target, written.target);
    EXPECT_EQ(entry.xxh3_128, written.xxh3_128);
  }
  EXPECT_FALSE(read.next(entry));
  // Asked twice on purpose: the end stays the end, without an exception.
  EXPECT_FALSE(read.next(entry));
}

TEST_F(installation_record_test, keys_it_does_not_know_are_ignored) {
  // The header's closing brace is cut off and put back after the added key, so "later" sits inside
  // the header object. Its value is nested, which shows that a whole unknown value is skipped and
  // not just a plain one.
  EXPECT_EQ(
      failure_of(header_line.substr(0, header_line.size() - 1) + R"(,"later":{"x":[1]}})" + "\n" +
                 R"({"path":"a","type":"directory","mode":"0755","uid":0,"gid":0,)"
                 R"("size":0,"owner_name":"root"})" +
                 "\n"),
      "");
}

TEST_F(installation_record_test, a_damaged_record_is_refused_with_its_line) {
  const std::string dir =
      R"({"path":"a","type":"directory","mode":"0755","uid":0,"gid":0,"size":0})";
  const std::string prefix = "Installation record record.jsonl is damaged at line ";
  // Puts the given path keys in front of an otherwise valid directory entry, so that the path is
  // the only thing left to refuse.
  const auto entry_with = [](const std::string& path_and_more) {
    return R"({)" + path_and_more +
           R"(,"type":"directory","mode":"0755","uid":0,"gid":0,"size":0})";
  };
  // A complete JSON line without its line feed counts as cut short, which is how a write that
  // stopped early shows. Paths in hex are checked after decoding: 2e2e is ".." and 6100 is "a"
  // followed by a NUL, and both are refused like plain ones. The uid 4294967296 is one past the
  // largest that the test above reads back, and the link target "b" has 1 byte where its size says
  // 9.
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"", "1: it is empty"},
      {R"({"record":"something else","format":1})"
       "\n",
       "1: it is no installation record"},
      {R"({"record":"fennik installation record","format":2})"
       "\n",
       "1: its format 2 is not 1"},
      {header_line.substr(0, 60) + "\n", "1: it is not a JSON object"},
      {header_line, "1: it is cut short"},
      {header_line + "\n" + dir + "\n" + dir, "3: it is cut short"},
      {header_line + "\n" + std::string(70000, ' ') + "\n", "2: the line is too long"},
      {header_line + "\n[1]\n", "2: it is not a JSON object"},
      {header_line + "\n" + entry_with(R"("path":"../etc")") + "\n", "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path":"/etc")") + "\n", "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path":"a//b")") + "\n", "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path":"a/./b")") + "\n", "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path":"a/")") + "\n", "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path":"")") + "\n", "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path_hex":"2e2e")") + "\n",
       "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path_hex":"6100")") + "\n",
       "2: the path is not relative"},
      {header_line + "\n" + entry_with(R"("path_hex":"6g")") + "\n",
       "2: \"path_hex\" is not hexadecimal"},
      {header_line + "\n" + entry_with(R"("path":"a","path_hex":"61")") + "\n",
       "2: it needs exactly one of \"path\" and \"path_hex\""},
      {header_line + "\n" + R"({"path":"a","type":"fifo","mode":"0755","uid":0,"gid":0,"size":0})" +
           "\n",
       "2: the type \"fifo\" is not known"},
      {header_line + "\n" +
           R"({"path":"a","type":"directory","mode":"755","uid":0,"gid":0,"size":0})" + "\n",
       "2: the mode is not 4 octal digits"},
      {header_line + "\n" +
           R"({"path":"a","type":"directory","mode":"0755","uid":-1,"gid":0,"size":0})" + "\n",
       "2: \"uid\" is not a number in range"},
      {header_line + "\n" +
           R"({"path":"a","type":"directory","mode":"0755","uid":4294967296,"gid":0,"size":0})" +
           "\n",
       "2: \"uid\" is not a number in range"},
      {header_line + "\n" + R"({"path":"a","type":"file","mode":"0644","uid":0,"gid":0,"size":0})" +
           "\n",
       "2: \"xxh3_128\" is missing"},
      {header_line + "\n" +
           R"({"path":"a","type":"file","mode":"0644","uid":0,"gid":0,"size":0,"xxh3_128":"AB"})" +
           "\n",
       "2: \"xxh3_128\" is no XXH3-128 digest"},
      {header_line + "\n" +
           R"({"path":"a","type":"symlink","mode":"0777","uid":0,"gid":0,"size":9,"target":"b"})" +
           "\n",
       "2: the link target does not match its size"},
      {header_line + "\n" +
           R"({"path":"a","type":"directory","mode":"0755","uid":0,"gid":0,"size":9})" + "\n",
       "2: a directory has a size"},
  };
  // A record that is read without complaint yields "", so a case accepted by mistake fails here as
  // well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failure_of(c.content), prefix + c.message);
  }
}

}  // namespace
