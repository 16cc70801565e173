#include "app/package/unpack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "app/installation_record.h"
#include "app/interruption.h"
#include "app/package/package_keys.h"
#include "archive_builder.h"
#include "core/crypto/digest.h"
#include "core/directory_handle.h"
#include "core/interrupt.h"
#include "core/iostreams/file.h"
#include "core/worker_thread.h"
#include "support/signal_mask.h"
#include "support/test_support.h"

namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

std::string base_key() {
  const auto key = cli::builtin_archive_key();
  return {key.begin(), key.end()};
}

unsigned mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class unpack_test : public temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    load_openssl_providers();
    old_umask_ = ::umask(022);
    options_.package_verifier = test_verifier();
    destination_ = path("dest");
  }
  void TearDown() override {
    ::umask(old_umask_);
    temp_dir_test::TearDown();
  }

  void unpack(const std::vector<test_entry>& entries) {
    write_file(path("package"), signed_archive("kvupdate", base_key(), entry_stream(entries)));
    unpack_package_file();
  }

  /// Unpacks the file "package" from its open file into the open
  /// destination (made when missing), as the install command does.
  void unpack_package_file(std::size_t kept = cli::default_kept_descriptors) {
    stdfs::create_directories(destination_);
    core::fs::directory_handle destination;
    ASSERT_NO_ERROR(
        core::fs::directory_handle::current().open_directory(destination_, destination));
    cli::unpack_package(core::iostreams::file_source_t(path("package")), destination, destination_,
                        options_, kept);
  }

  std::string failure_of(const std::vector<test_entry>& entries) {
    try {
      unpack(entries);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }

  std::string dest(const std::string& relative) const { return destination_ + "/" + relative; }

  cli::archive_options_t options_;
  std::string destination_;
  mode_t old_umask_ = 0;
};

TEST(entry_relative_path, maps_names_below_the_destination) {
  struct row {
    std::string name;
    std::string expected;
  };
  const row rows[] = {
      {"bin/tool", "bin/tool"},         {"x.update/lib/a.so", "x/lib/a.so"}, {".update/x", "x"},
      {"a/b.update/c", "a/b.update/c"}, {"x.update.update/y", "x.update/y"}, {"/etc/x", "/etc/x"},
      {"x.UPDATE/y", "x.UPDATE/y"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cli::entry_relative_path(r.name), r.expected);
  }
}

TEST_F(unpack_test, creates_files_links_and_parents) {
  unpack({
      {"bin/tool", std::string(200000, 't'), 0755},
      {"x.update/lib/libfoo.so.1", "library", 0640},
      {"x.update/lib/libfoo.so", "../lib/libfoo.so.1", 0, 1},
      {"/etc/conf", "", 0600},
  });
  EXPECT_EQ(read_file(dest("bin/tool")), std::string(200000, 't'));
  EXPECT_EQ(mode_of(dest("bin/tool")), 0755u);
  EXPECT_EQ(mode_of(dest("bin")), 0750u);
  EXPECT_EQ(read_file(dest("x/lib/libfoo.so.1")), "library");
  EXPECT_EQ(mode_of(dest("x/lib/libfoo.so.1")), 0640u);
  EXPECT_EQ(stdfs::read_symlink(dest("x/lib/libfoo.so")), "../lib/libfoo.so.1");
  EXPECT_TRUE(stdfs::is_regular_file(dest("etc/conf")));
  EXPECT_EQ(stdfs::file_size(dest("etc/conf")), 0u);
}

TEST_F(unpack_test, entries_reach_the_writer_thread_whole_and_in_archive_order) {
  // More files and larger ones than the operations in flight hold at once,
  // with links between them.
  std::vector<test_entry> entries;
  for (int i = 0; i < 120; ++i) {
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for
    // a chain of string concatenations.
    std::string name = "d";
    name.append(std::to_string(i % 5)).append("/f").append(std::to_string(i));
    if (i % 3 == 2) {
      entries.push_back({name, std::string("target-").append(std::to_string(i)), 0, 1});
      continue;
    }
    const std::size_t size = i % 20 == 7 ? 1500000 : static_cast<std::size_t>(i * 37);
    std::string content(size, '\0');
    for (std::size_t j = 0; j < size; ++j)
      content[j] = static_cast<char>('a' + (static_cast<std::size_t>(i) + j) % 23);
    entries.push_back({name, content, 0644});
  }
  // Small entries share a buffer: more empty files than one carries, a
  // link that no longer fits beside a nearly full one, a file that fills
  // one exactly.
  for (int i = 0; i < 150; ++i) entries.push_back({"e/" + std::to_string(i), "", 0644});
  entries.push_back({"near-full", std::string(65536 - 10, 'n'), 0644});
  entries.push_back({"e/link", std::string(100, 'l'), 0, 1});
  entries.push_back({"full", std::string(65536, 'f'), 0644});
  entries.push_back({"after-full", "a", 0644});
  const std::size_t count = entries.size();
  entries.push_back({"d1/f1", "rewritten", 0600});
  unpack(entries);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(entries[i].name);
    if (entries[i].type == 1) {
      ASSERT_EQ(stdfs::read_symlink(dest(entries[i].name)), entries[i].content);
    } else {
      const std::string expected = entries[i].name == "d1/f1" ? "rewritten" : entries[i].content;
      ASSERT_EQ(read_file(dest(entries[i].name)), expected);
    }
  }
}

TEST_F(unpack_test, what_was_decoded_before_a_failure_is_written_and_the_earlier_failure_wins) {
  const std::string content(300000, 'c');
  struct row {
    std::string name;
    std::vector<test_entry> entries;
    std::size_t cut;  // bytes of the entry stream kept
    std::string message;
  };
  const row rows[] = {
      // The writer fails on the second entry; decoding fails later, in the
      // third: the writer's failure is reported, as writing along would.
      {"writer first",
       {{"a", "x"}, {"a/b", "y"}, {"c", content}},
       200000,
       "Failed to create directory " + dest("a") + ": Not a directory"},
      // The stream ends inside the content of "c": what arrived is written.
      {"decoding only", {{"a", "x"}, {"c", content}}, 200000, "bad read: iostream error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(destination_);
    const std::string stream = entry_stream(r.entries, false).substr(0, r.cut);
    write_file(path("package"), signed_archive("kvupdate", base_key(), stream));
    EXPECT_EQ(failure_text([&] { unpack_package_file(); }), r.message);
    EXPECT_EQ(read_file(dest("a")), "x");
  }
  EXPECT_GT(stdfs::file_size(dest("c")), 190000u);
}

// The operations handed over before the writer's failure comes back to the
// main thread still reach the writer thread, which must leave them be.
TEST_F(unpack_test, no_entry_after_the_writers_failure_is_created) {
  std::vector<test_entry> entries{{"a", "x"}, {"a/b", "y"}};
  for (int i = 0; i < 300; ++i) entries.push_back({"after/" + std::to_string(i), "z"});
  EXPECT_EQ(failure_of(entries), "Failed to create directory " + dest("a") + ": Not a directory");
  EXPECT_EQ(read_file(dest("a")), "x");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(destination_), {}), 1);
}

// More directories than stay open, each left and entered again: files go
// beside the earlier ones, a file is rewritten there, and a directory that
// another entry made a file of is refused.
TEST_F(unpack_test, directories_left_and_entered_again_are_the_ones_made) {
  constexpr int directories = 40;
  // Appended piece by piece, as above.
  const auto name_of = [](int i, const char* file) {
    std::string name = "d";
    name.append(std::to_string(i)).append(file);
    return name;
  };
  std::vector<test_entry> entries;
  for (const char* file : {"/a/first", "/a/second"}) {
    for (int i = 0; i < directories; ++i) entries.push_back({name_of(i, file), name_of(i, file)});
  }
  entries.push_back({"d0/a/first", "rewritten", 0600});
  entries.push_back({"d1/a/first/below", "x"});
  EXPECT_EQ(failure_of(entries),
            "Failed to create directory " + dest("d1/a/first") + ": Not a directory");
  for (const char* file : {"/a/first", "/a/second"}) {
    for (int i = 0; i < directories; ++i) {
      const std::string name = name_of(i, file);
      SCOPED_TRACE(name);
      EXPECT_EQ(read_file(dest(name)), name == "d0/a/first" ? "rewritten" : name);
      EXPECT_EQ(mode_of(dest(name)), 0644u);
    }
  }
  EXPECT_FALSE(stdfs::exists(dest("d1/a/first/below")));
}

// Also when one of the two spans several buffers.
std::string hex(const std::vector<unsigned char>& bytes) {
  std::string text;
  for (const unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::vector<cli::record_entry_t> read_record(const std::string& file,
                                             cli::record_header_t& header) {
  cli::record_reader reader(core::unique_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), file);
  header = reader.header();
  std::vector<cli::record_entry_t> entries;
  for (cli::record_entry_t entry; reader.next(entry);) entries.push_back(entry);
  return entries;
}

TEST_F(unpack_test, the_record_holds_each_entry_made_in_its_final_state_in_the_order_made) {
  // Where the destination is set-group-ID, the kernel gives everything made
  // in it the destination's group, and its directories the bit as well.
  const bool root = ::geteuid() == 0;
  const std::uint32_t group = root ? 4321u : static_cast<std::uint32_t>(::getegid());
  stdfs::create_directories(destination_);
  if (root) {
    ASSERT_EQ(::chown(destination_.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(destination_.c_str(), 02770), 0);
  }
  const std::uint32_t directory_mode = root ? 02750 : 0750;
  const std::string large(200000, 'L');
  write_file(path("package"), signed_archive("kvupdate", base_key(),
                                             entry_stream({
                                                 {"bin/su", "s", 04755},
                                                 {"e/empty", "", 0640},
                                                 {"e/world", "w", 0666},
                                                 {"e/deep/large", large, 0644},
                                                 {"e/deep/large-again", large, 0644},
                                                 {"e/deep/link", "../large", 0, 1},
                                                 {"n\xff", "x", 0600},
                                                 {"f", "first, longer", 0600},
                                                 {"f", "second", 0755},
                                                 // Rewritten across buffers, one after
                                                 // the other: each digest starts afresh.
                                                 {"r1", "1", 0600},
                                                 {"r1", large, 0600},
                                                 {"r2", "2", 0600},
                                                 {"r2", large, 0600},
                                             })));
  const std::string draft = path("draft");
  const std::string record = path("record");
  core::fs::directory_handle destination;
  ASSERT_NO_ERROR(core::fs::directory_handle::current().open_directory(destination_, destination));
  {
    cli::record_writer writer(
        core::unique_fd(::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)),
        draft);
    cli::record_header_t header;
    header.fennik_version = "9.9";
    cli::unpack_record_t recording{writer, header};
    const cli::unpacked_tree_t unpacked = cli::unpack_package(
        core::iostreams::file_source_t(path("package")), destination, destination_, options_,
        cli::default_kept_descriptors, core::fs::tree_access::owner_only,
        cli::writeback::left_to_system, &recording);
    writer.flush();
    // The rewritten files keep their first lines until amended.
    ASSERT_EQ(unpacked.amendments.size(), 3u);
    cli::record_reader from(core::unique_fd(::open(draft.c_str(), O_RDONLY | O_CLOEXEC)), draft);
    cli::record_writer to(
        core::unique_fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)),
        record);
    cli::amend_record(from, to, destination, unpacked.amendments);
    to.flush();
  }

  cli::record_header_t header;
  const std::vector<cli::record_entry_t> entries = read_record(record, header);
  const std::string package = read_file(path("package"));
  core::crypto::openssl::digest sha256(core::crypto::openssl::digest_kind::sha256);
  sha256.update(package);
  EXPECT_EQ(header.package_size, package.size());
  EXPECT_EQ(header.package_sha256, hex(sha256.final()));
  EXPECT_EQ(header.payload_sha512.size(), 128u);
  EXPECT_EQ(header.fennik_version, "9.9");

  using type = cli::record_entry_type;
  const std::uint32_t user = ::geteuid();
  // Digests as `xxhsum -H2` prints them.
  const std::vector<cli::record_entry_t> expected = {
      {"bin", type::directory, directory_mode, user, group, 0, "", ""},
      {"bin/su", type::file, 04755, user, group, 1, "", "ddcb22b511c75a0ad6b9d4d14ff6be13"},
      {"e", type::directory, directory_mode, user, group, 0, "", ""},
      {"e/empty", type::file, 0640, user, group, 0, "", "99aa06d3014798d86001c324468d497f"},
      // The umask (022) applies.
      {"e/world", type::file, 0644, user, group, 1, "", "8b33fbdf2b362416aceee8f5de193e29"},
      {"e/deep", type::directory, directory_mode, user, group, 0, "", ""},
      {"e/deep/large", type::file, 0644, user, group, 200000, "",
       "6d6f369fb269a1758042309fb27004f5"},
      {"e/deep/large-again", type::file, 0644, user, group, 200000, "",
       "6d6f369fb269a1758042309fb27004f5"},
      {"e/deep/link", type::symlink, 0777, user, group, 8, "../large", ""},
      {"n\xff", type::file, 0600, user, group, 1, "", "5c7401c0ec22eeeeeaf06c6480b2cd11"},
      {"f", type::file, 0600, user, group, 6, "", "885b08846244feb4e13dcb4be2a53071"},
      {"r1", type::file, 0600, user, group, 200000, "", "6d6f369fb269a1758042309fb27004f5"},
      {"r2", type::file, 0600, user, group, 200000, "", "6d6f369fb269a1758042309fb27004f5"},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(entries[i].path, expected[i].path);
    EXPECT_EQ(entries[i].type, expected[i].type);
    EXPECT_EQ(entries[i].mode, expected[i].mode);
    EXPECT_EQ(entries[i].uid, expected[i].uid);
    EXPECT_EQ(entries[i].gid, expected[i].gid);
    EXPECT_EQ(entries[i].size, expected[i].size);
    EXPECT_EQ(entries[i].target, expected[i].target);
    EXPECT_EQ(entries[i].xxh3_128, expected[i].xxh3_128);
    // What the record says is what the disk holds.
    struct stat status {};
    ASSERT_EQ(::lstat(dest(entries[i].path).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, entries[i].mode);
    EXPECT_EQ(status.st_gid, entries[i].gid);
  }
}

TEST_F(unpack_test, a_later_entry_rewrites_an_earlier_file_keeping_its_mode) {
  const std::string large(200000, 'L');
  unpack({{"f", "first, longer", 0600},
          {"f", "second", 0755},
          {"large-then-small", large},
          {"large-then-small", "short"},
          {"small-then-large", "short"},
          {"small-then-large", large}});
  EXPECT_EQ(read_file(dest("f")), "second");
  EXPECT_EQ(mode_of(dest("f")), 0600u);
  EXPECT_EQ(read_file(dest("large-then-small")), "short");
  EXPECT_EQ(read_file(dest("small-then-large")), large);
}

TEST_F(unpack_test, special_permission_bits_come_with_the_first_creation) {
  unpack({{"bin/su-tool", "s", 04755},
          {"bin/sg-tool", "g", 02750},
          {"share/sticky", "t", 01644},
          {"f", "plain first", 0644},
          {"f", "setuid later", 04755},
          // Another spelling of a file made before is still that file.
          {"g", "plain first", 0755},
          {"/g", "setuid later", 04755},
          {"h", "plain first", 0755},
          {"./h", "setuid later", 04755},
          // Bits that come without any read permission for the owner.
          {"x-only", "x", 04111},
          {"wx-only", "wx", 02311},
          {"sticky-only", "t", 01000}});
  EXPECT_EQ(mode_of(dest("bin/su-tool")), 04755u);
  EXPECT_EQ(mode_of(dest("bin/sg-tool")), 02750u);
  EXPECT_EQ(mode_of(dest("share/sticky")), 01644u);
  EXPECT_EQ(mode_of(dest("f")), 0644u);
  EXPECT_EQ(mode_of(dest("g")), 0755u);
  EXPECT_EQ(mode_of(dest("h")), 0755u);
  EXPECT_EQ(mode_of(dest("x-only")), 04111u);
  EXPECT_EQ(mode_of(dest("wx-only")), 02311u);
  EXPECT_EQ(mode_of(dest("sticky-only")), 01000u);
}

TEST_F(unpack_test, more_files_with_special_bits_than_descriptors_allowed_all_get_them) {
  // Few descriptors left to the process, more such files than that, and a
  // handful kept open: the rest are found again by name at the end.
  constexpr std::size_t files = 200;
  constexpr std::size_t kept = 8;
  std::vector<test_entry> entries;
  for (std::size_t i = 0; i < files; ++i) {
    entries.push_back({"bin/tool-" + std::to_string(i), "t", i % 2 == 0 ? 04111u : 02750u});
  }
  write_file(path("package"), signed_archive("kvupdate", base_key(), entry_stream(entries)));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    (void)fd;
    ++open_now;
  }
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + files / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::string failure = [&] {
    try {
      unpack_package_file(kept);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  }();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(failure, "no failure");
  for (std::size_t i = 0; i < files; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mode_of(dest("bin/tool-" + std::to_string(i))), i % 2 == 0 ? 04111u : 02750u);
  }
}

TEST_F(unpack_test, a_package_changed_after_its_check_never_gets_special_bits) {
  const std::string genuine =
      signed_archive("kvupdate", base_key(), entry_stream({{"bin/tool", "genuine", 04755}}));
  const std::string payload =
      rc4(base_key(), zstd_compress(entry_stream({{"bin/tool", "forged!", 04755}})));
  const std::string forged = "kvupdate" + payload + genuine.substr(genuine.size() - 64);
  ASSERT_EQ(forged.size(), genuine.size());
  write_file(path("package"), genuine);
  // The owner of the package rewrites it in place right after the signature
  // check, before decoding reads it again.
  options_.package_verifier = [&](auto, auto) {
    std::fstream file(path("package"), std::ios::in | std::ios::out | std::ios::binary);
    file.write(forged.data(), static_cast<std::streamsize>(forged.size()));
    return true;
  };
  EXPECT_EQ(failure_text([&] { unpack_package_file(); }), "verification failed");
  // What was decoded before the end showed the change is not privileged.
  EXPECT_EQ(mode_of(dest("bin/tool")), 0755u);
}

TEST_F(unpack_test, an_unverified_package_creates_nothing) {
  options_.package_verifier = [](auto, auto) { return false; };
  EXPECT_EQ(failure_of({{"bin/tool", "x"}}), "verification failed");
  EXPECT_TRUE(stdfs::is_empty(destination_));
}

// The package and the destination are what was opened, whatever their
// names lead to once they are open.
TEST_F(unpack_test, reads_and_writes_only_what_was_opened) {
  write_file(path("package"),
             signed_archive("kvupdate", base_key(), entry_stream({{"bin/tool", "genuine", 0755}})));
  stdfs::create_directories(destination_);
  core::iostreams::file_source_t package(path("package"));
  core::fs::directory_handle destination;
  ASSERT_NO_ERROR(core::fs::directory_handle::current().open_directory(destination_, destination));
  write_file(path("other"), "not a package");
  stdfs::rename(path("other"), path("package"));
  stdfs::rename(destination_, path("moved"));
  stdfs::create_directory(destination_);

  cli::unpack_package(std::move(package), destination, destination_, options_);
  EXPECT_EQ(read_file(path("moved/bin/tool")), "genuine");
  EXPECT_TRUE(stdfs::is_empty(destination_));
}

// The path form opens the package, checks it, and only then makes the
// destination.
TEST_F(unpack_test, by_path_the_destination_is_made_once_the_package_is_checked) {
  const struct {
    std::string name;
    bool verified;
    std::string package;
    std::string failure;
  } cases[] = {
      {"missing package", true, path("nothing"), path("nothing") + ": No such file or directory"},
      {"unverified package", false, path("package"), "verification failed"},
      {"good package", true, path("package"), "(no exception)"},
  };
  write_file(path("package"),
             signed_archive("kvupdate", base_key(), entry_stream({{"a/b/tool", "t", 0700}})));
  const std::string destination = path("new/dest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.package_verifier = [&](auto, auto) { return c.verified; };
    EXPECT_EQ(failure_text([&] { cli::unpack_package(c.package, destination, options_); }),
              c.failure);
    EXPECT_EQ(stdfs::exists(path("new")), c.failure == "(no exception)");
  }
  EXPECT_EQ(read_file(path("new/dest/a/b/tool")), "t");
  EXPECT_EQ(mode_of(path("new/dest")), 0750u);
}

TEST_F(unpack_test, failures_carry_their_messages) {
  const std::string cut_link_stream = entry_stream({{"l", "target", 0, 1}}, false).substr(0, 33);
  struct row {
    std::string name;
    std::vector<test_entry> entries;
    std::string message;
  };
  const row rows[] = {
      {"existing link path",
       {{"l", "a", 0, 1}, {"l", "b", 0, 1}},
       "Failed to create symlink from b to " + dest("l") + ": File exists"},
      {"empty link target", {{"l", "", 0, 1}}, "bad read: iostream error"},
      {"file where a directory is needed",
       {{"a", "x"}, {"a/b", "y"}},
       "Failed to create directory " + dest("a") + ": Not a directory"},
      {"directory where a file is needed",
       {{"a/b", "x"}, {"a", "y"}},
       "Failed to create file " + dest("a") + ": Is a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(destination_);
    EXPECT_EQ(failure_of(r.entries), r.message);
  }
  stdfs::remove_all(destination_);
  write_file(path("package"), signed_archive("kvupdate", base_key(), cut_link_stream));
  EXPECT_THROW(unpack_package_file(), std::ios_base::failure);
}

TEST_F(unpack_test, names_leaving_the_destination_are_refused_and_nothing_outside_changes) {
  stdfs::create_directory(path("outside"));
  write_file(path("outside/victim"), "untouched");
  struct row {
    std::string name;
    std::vector<test_entry> entries;
    std::string refused;
  };
  const row rows[] = {
      {"dot-dot", {{"../outside/victim", "owned"}}, "../outside/victim"},
      {"dot-dot deeper", {{"a/../../outside/new", "owned"}}, "a/../../outside/new"},
      {"dot-dot link", {{"a/../../outside/l", "x", 0, 1}}, "a/../../outside/l"},
      // "...update" has the extension ".update" and the stem "..".
      {"dot-dot made by the .update rule",
       {{"...update/outside/victim", "owned"}},
       "...update/outside/victim"},
      // The path iterator takes a leading "//.." for a root name.
      {"dot-dot after two slashes", {{"//../outside/victim", "owned"}}, "//../outside/victim"},
      {"file through archive link",
       {{"lnk", path("outside"), 0, 1}, {"lnk/victim", "owned"}},
       "lnk/victim"},
      {"relative link climbing out",
       {{"up", "../outside", 0, 1}, {"up/new/file", "owned"}},
       "up/new/file"},
      {"link to a file outside, then rewritten",
       {{"v", path("outside/victim"), 0, 1}, {"v", "owned"}},
       "v"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(destination_);
    EXPECT_EQ(failure_of(r.entries),
              "Refusing archive entry outside the destination: " + r.refused);
    EXPECT_EQ(read_file(path("outside/victim")), "untouched");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path("outside")), {}), 1);
  }
}

// System calls end a name at its first NUL byte: "..\0/escaped" must not
// become "../escaped".
TEST_F(unpack_test, a_name_holding_a_nul_byte_fails_and_writes_nothing) {
  const std::string name("..\0/escaped", 11);
  try {
    unpack({{name, "owned"}});
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
  EXPECT_FALSE(stdfs::exists(path("escaped")));
  EXPECT_TRUE(stdfs::is_empty(destination_));
}

TEST_F(unpack_test, a_link_already_in_the_destination_is_not_followed_out) {
  stdfs::create_directory(path("outside"));
  stdfs::create_directory(destination_);
  stdfs::create_directory_symlink(path("outside"), dest("etc"));
  EXPECT_EQ(failure_of({{"/etc/passwd", "owned"}}),
            "Refusing archive entry outside the destination: /etc/passwd");
  EXPECT_TRUE(stdfs::is_empty(path("outside")));
}

TEST_F(unpack_test, an_interrupting_signal_stops_unpacking) {
  write_file(path("package"), signed_archive("kvupdate", base_key(),
                                             entry_stream({{"a", std::string(200000, 'a')}})));
  EXPECT_EXIT(
      {
        if (core::record_interrupting_signals()) std::_Exit(99);
        ::raise(SIGTERM);
        try {
          unpack_package_file();
        } catch (const cli::interrupted_error& e) {
          std::exit(e.signal_number() == SIGTERM && !stdfs::exists(dest("a")) ? 3 : 4);
        }
        std::exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

// Which start of a thread fails, counting from 1.
std::atomic<int> thread_starts = 0;
std::atomic<int> failing_start = 0;

TEST_F(unpack_test, a_thread_that_cannot_start_fails_unpacking_and_leaves_the_mask) {
  // The first thread decodes the payload, the second writes the files.
  for (const int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    thread_starts = 0;
    failing_start = failing;
    const sigset_t before = test_support::current_signal_mask();
    core::detail::set_thread_start_fault([] {
      if (++thread_starts == failing_start) throw std::bad_alloc();
    });
    const std::string failure = failure_of({{"a", "content"}});
    core::detail::set_thread_start_fault(nullptr);
    EXPECT_EQ(failure, "Failed to start a worker thread: Cannot allocate memory");
    EXPECT_TRUE(test_support::same_signals(test_support::current_signal_mask(), before));
    EXPECT_FALSE(stdfs::exists(dest("a")));
  }
}

}  // namespace
