// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/// Asserts that an error code is success, printing its message otherwise.
#define ASSERT_NO_ERROR(x)                                                 \
  do {                                                                     \
    const std::error_code ec_ = (x);                                       \
    ASSERT_FALSE(ec_) << #x ": did not return success: " << ec_.message(); \
  } while (false)

#define EXPECT_NO_ERROR(x)                                                 \
  do {                                                                     \
    const std::error_code ec_ = (x);                                       \
    EXPECT_FALSE(ec_) << #x ": did not return success: " << ec_.message(); \
  } while (false)

namespace test_support {

/// A fixture that owns a fresh temporary directory, removed after the test
/// unless the test failed (so that its state can be inspected).
class temp_dir_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fennik-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "keeping " << root_ << " for inspection\n";
      return;
    }
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  /// The absolute path of `relative` inside the temporary directory.
  std::string path(const std::string& relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }

  std::filesystem::path root_;
};

/// A directory of its own on tmpfs (/dev/shm), whose handling of direct
/// writes differs from a disk's; removed with its contents at the end. Its
/// path is empty where there is no /dev/shm.
class tmpfs_directory {
 public:
  tmpfs_directory() {
    std::string pattern = "/dev/shm/fennik-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~tmpfs_directory() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  tmpfs_directory(const tmpfs_directory&) = delete;
  tmpfs_directory& operator=(const tmpfs_directory&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Restores the current directory and $PWD when it goes out of scope, for
/// tests that change them.
class current_directory_scope {
 public:
  current_directory_scope() : saved_cwd_(std::filesystem::current_path()) {
    if (const char* pwd = std::getenv("PWD")) saved_pwd_ = pwd;
  }
  ~current_directory_scope() {
    std::error_code ec;
    std::filesystem::current_path(saved_cwd_, ec);
    if (saved_pwd_) {
      ::setenv("PWD", saved_pwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }
  current_directory_scope(const current_directory_scope&) = delete;
  current_directory_scope& operator=(const current_directory_scope&) = delete;

 private:
  std::filesystem::path saved_cwd_;
  std::optional<std::string> saved_pwd_;
};

inline void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

/// The what() text of the exception that `function` throws, or
/// "(no exception)".
template <class Function>
std::string failure_text(Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Whether anything is at `path`, a symbolic link counting as itself.
inline bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// Makes `depth` directories named `name`, each inside the one before,
/// below the open directory `directory`, and a file "leaf" in the last:
/// built relative to each level, as no single path may name the bottom of a
/// tree deeper than PATH_MAX.
inline void make_deep_tree(int directory, int depth, const std::string& name) {
  int fd = ::dup(directory);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0) << level;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
  ::close(fd);
  ASSERT_GE(file, 0);
  ::close(file);
}

/// An entry that someone else put where a file is to be created.
struct planted_entry_t {
  const char* kind;
  std::filesystem::file_type type;  ///< what it is, links not followed
};

/// Every kind of entry plant_entry makes.
inline const planted_entry_t planted_entries[] = {
    {"file", std::filesystem::file_type::regular},
    {"link", std::filesystem::file_type::symlink},
    {"dangling link", std::filesystem::file_type::symlink},
    {"fifo", std::filesystem::file_type::fifo},
    {"directory", std::filesystem::file_type::directory},
};

/// Puts an entry of `kind` at `at`, removing what was there: a file that
/// holds "theirs", a link to `target`, a link to "nowhere", a FIFO, an
/// empty directory.
inline void plant_entry(const std::string& kind, const std::string& at, const std::string& target) {
  namespace stdfs = std::filesystem;
  stdfs::remove(at);
  if (kind == "file") {
    write_file(at, "theirs");
  } else if (kind == "link") {
    stdfs::create_symlink(target, at);
  } else if (kind == "dangling link") {
    stdfs::create_symlink("nowhere", at);
  } else if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  } else {
    stdfs::create_directory(at);
  }
}

}  // namespace test_support
