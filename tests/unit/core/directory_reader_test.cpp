/*
 * Lists a directory through a reader that works in a buffer supplied by the caller, and checks
 * that the entries come out complete, unique and typed. Entries are pulled one at a time until a
 * null pointer, which stands for both the end and a failure, so the error has to be asked for
 * afterwards.
 */
#include "core/directory_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/directory_handle.h"
#include "support/directory_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = core::fs;

class directory_reader_test : public test_support::directory_fixture {};

TEST_F(directory_reader_test, lists_each_entry_once_with_its_type_and_a_terminated_name) {
  test_support::write_file(path("dir/file"), "x");
  ASSERT_EQ(::mkdir(path("dir/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", path("dir/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("dir/fifo").c_str(), 0600), 0);
  // The names f0 to f39 collide with none of the four entries above, which makes the expected
  // count 40 + 4 = 44.
  for (int i = 0; i < 40; ++i) test_support::write_file(path("dir/f" + std::to_string(i)), "");

  // A buffer of a few entries: the listing takes several reads.
  char buffer[256];
  // Both passes use the same descriptor, whose read position the first leaves at the end; without
  // a rewind the second would list nothing.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Each reader starts from the first entry, however far another read.
    fs::directory_reader reader(dir_.descriptor(), buffer, sizeof buffer);
    std::map<std::string, fs::file_type> listed;
    while (const fs::directory_reader::entry_t* entry = reader.next()) {
      EXPECT_EQ(std::strlen(entry->name.data()), entry->name.size());
      // Insertion fails for a name already present, so an entry returned twice is caught here.
      EXPECT_TRUE(listed.emplace(entry->name, entry->type).second) << entry->name;
    }
    EXPECT_NO_ERROR(reader.error());
    EXPECT_EQ(listed.size(), 44u);
    EXPECT_EQ(listed.count("."), 0u);
    EXPECT_EQ(listed.count(".."), 0u);
    // A file system that does not tell a type gives type_unknown.
    for (const auto& [name, type] :
         std::map<std::string, fs::file_type>{{"file", fs::file_type::regular_file},
                                              {"sub", fs::file_type::directory_file},
                                              {"link", fs::file_type::symlink_file},
                                              {"fifo", fs::file_type::fifo_file}}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(listed.at(name) == type || listed.at(name) == fs::file_type::type_unknown);
    }
  }
}

TEST_F(directory_reader_test, a_path_only_directory_cannot_be_read) {
  fs::directory_handle path_only;
  ASSERT_NO_ERROR(cwd().open_path(path("dir"), path_only));
  char buffer[1024];
  fs::directory_reader reader(path_only.descriptor(), buffer, sizeof buffer);
  // Constructing the reader reports nothing; the failure surfaces at the first read, as a null
  // entry with the error set.
  EXPECT_EQ(reader.next(), nullptr);
  EXPECT_EQ(reader.error(), std::errc::bad_file_descriptor);
}

}  // namespace
