#include "core/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/small_vector.h"

namespace lexical = core::fs::path;
using core::small_vector;
using ::testing::ElementsAreArray;

namespace {

std::string str(const core::small_vector_impl<char>& v) { return {v.data(), v.size()}; }

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> result;
  for (auto it = lexical::begin(path); it != lexical::end(path); ++it) result.emplace_back(*it);
  return result;
}

TEST(fs_path, iterates_components) {
  const struct {
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"/a//b/", {"/", "a", "b", "."}},
      {"//net/x", {"//net", "/", "x"}},
      {"//net", {"//net"}},
      {"//net/", {"//net", "/"}},
      {"///a", {"/", "a"}},
      {"/", {"/"}},
      {"///", {"/"}},
      {"a//", {"a", "."}},
      {"../a/./b", {"..", "a", ".", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(components(c.path), ElementsAreArray(c.expected));
  }
}

TEST(fs_path, filename_and_parent_path) {
  const struct {
    const char* path;
    const char* filename;
    const char* parent;
  } cases[] = {
      {"/opt/x/", ".", "/opt/x"}, {"/", "/", ""},
      {"/a", "a", "/"},           {"a", "a", ""},
      {"a/b", "b", "a"},          {"/a/b/", ".", "/a/b"},
      {"a//b", "b", "a"},         {"///a", "a", "/"},
      {"//net", "//net", ""},     {"//net/", "/", "//net"},
      {"//net/x", "x", "//net/"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lexical::filename(c.path), c.filename);
    EXPECT_EQ(lexical::parent_path(c.path), c.parent);
    small_vector<char, 16> buffer{std::string_view(c.path)};
    lexical::remove_filename(buffer);
    EXPECT_EQ(str(buffer), c.parent);
  }
}

TEST(fs_path, stem_and_extension) {
  const struct {
    const char* path;
    const char* stem;
    const char* extension;
  } cases[] = {
      {".bashrc", "", ".bashrc"},
      {"a.tar.zst", "a.tar", ".zst"},
      {"/dir.d/name", "name", ""},
      {"b.", "b", "."},
      {"x/.", ".", ""},
      {"x/..", "..", ""},
      {"x/", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lexical::stem(c.path), c.stem);
    EXPECT_EQ(lexical::extension(c.path), c.extension);
  }
}

TEST(fs_path, root_parts) {
  const struct {
    const char* path;
    const char* root_name;
    const char* root_directory;
    const char* relative;
    bool absolute;
  } cases[] = {
      {"/a/b", "", "/", "a/b", true},
      {"a/b", "", "", "a/b", false},
      {"//net/x", "//net", "/", "x", true},
      {"//net", "//net", "", "", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lexical::root_name(c.path), c.root_name);
    EXPECT_EQ(lexical::root_directory(c.path), c.root_directory);
    EXPECT_EQ(lexical::root_path(c.path), std::string(c.root_name) + c.root_directory);
    EXPECT_EQ(lexical::relative_path(c.path), c.relative);
    EXPECT_EQ(lexical::is_absolute(c.path), c.absolute);
    EXPECT_EQ(lexical::is_relative(c.path), !c.absolute);
  }
}

TEST(fs_path, append) {
  const struct {
    const char* base;
    std::vector<const char*> parts;
    const char* expected;
  } cases[] = {
      {"/opt/x", {"config.info"}, "/opt/x/config.info"},
      {"/opt/x/", {"/config.info"}, "/opt/x/config.info"},
      {"", {"a"}, "a"},
      {"a", {"/b"}, "a/b"},
      {"a/", {"///"}, "a/"},
      {"/opt", {"x", "", "y", "z"}, "/opt/x/y/z"},
      {"", {"/", "etc"}, "/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    small_vector<char, 128> path{std::string_view(c.base)};
    std::vector<const char*> parts = c.parts;
    parts.resize(4, "");
    lexical::append(path, parts[0], parts[1], parts[2], parts[3]);
    EXPECT_EQ(str(path), c.expected);
  }
}

TEST(fs_path, append_renders_twines_and_survives_appending_itself) {
  small_vector<char, 8> path{std::string_view("/srv")};
  const std::string name = "pkg";
  lexical::append(path, core::twine(name) + "-" + core::twine(7));
  EXPECT_EQ(str(path), "/srv/pkg-7");

  // The buffer moves to a bigger heap block while its own text is being
  // appended.
  const std::string long_text(300, 'a');
  small_vector<char, 8> self{std::string_view(long_text)};
  self.resize(self.capacity(), 'b');
  const std::string before = str(self);
  lexical::append(self, self);
  EXPECT_EQ(str(self), before + "/" + before);
}

TEST(fs_path, remove_dots) {
  const struct {
    const char* path;
    bool remove_dot_dot;
    const char* expected;
    bool changed;
  } cases[] = {
      {"/a/b/../c", true, "/a/c", true},
      {"a/b", true, "a/b", false},
      {"a/..", true, "", true},
      {"/../x", true, "/x", true},
      {"../a/./b/", true, "../a/b", true},
      {"a/./b", false, "a/b", true},
      {"a/../b", false, "a/../b", false},
      {"a//b/", false, "a/b", true},
      {"//net/a/./b", false, "//net/a/b", true},
      {"/", true, "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    small_vector<char, 128> path{std::string_view(c.path)};
    EXPECT_EQ(lexical::remove_dots(path, c.remove_dot_dot), c.changed);
    EXPECT_EQ(str(path), c.expected);
  }
}

}  // namespace
