// A private directory for the unpacking targets: the destination lies four
// levels below its root, beside a file "outside" and the package file, so
// that names climbing out with ".." or through symbolic links land where
// the check sees them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace fuzz_support {

class unpack_sandbox {
 public:
  unpack_sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "unpack-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    destination_ = root_ / "a/b/c/dest";
    std::filesystem::create_directories(root_ / "a/b/c");
    write(root_ / "outside", outside_text);
  }
  ~unpack_sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  unpack_sandbox(const unpack_sandbox&) = delete;
  unpack_sandbox& operator=(const unpack_sandbox&) = delete;

  const std::filesystem::path& destination() const { return destination_; }
  std::filesystem::path package_path() const { return root_ / "package"; }

  /// Writes the package file and empties the destination.
  void prepare(const std::string& package) {
    write(package_path(), package);
    std::filesystem::remove_all(destination_);
    std::filesystem::create_directory(destination_);
  }

  /// Aborts unless everything under the root is the package (unchanged),
  /// "outside" (unchanged), an ancestor of the destination, or lies below
  /// the destination.
  void check_nothing_outside(const std::string& package) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      if (below_destination(path)) continue;
      if (path != package_path() && path != root_ / "outside" && path != root_ / "a" &&
          path != root_ / "a/b" && path != root_ / "a/b/c")
        std::abort();
    }
    if (ec) std::abort();
    if (read(root_ / "outside") != outside_text || read(package_path()) != package) std::abort();
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static constexpr const char* outside_text = "outside the destination\n";

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  bool below_destination(const std::filesystem::path& path) const {
    return std::mismatch(destination_.begin(), destination_.end(), path.begin(), path.end())
               .first == destination_.end();
  }

  std::filesystem::path root_;
  std::filesystem::path destination_;
};

}  // namespace fuzz_support
