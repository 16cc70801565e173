// Feeds arbitrary bytes to the INFO reader as the text of one file.
//
// Includes stay inside a private directory: an input holding a '/' is read
// at an include depth past the limit, so that every #include is refused
// without opening anything; other inputs are read as "main.info" of the
// directory, whose include names (no '/' can come out of an escape) then
// name only its own files. Any exception but info_parser_error is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/property_tree/detail/info_parser_error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/memory_buffer.h"
#include "core/property_tree/detail/info_parser_reader.h"

namespace {

std::filesystem::path include_directory;

void write(const std::string& name, std::string_view text) {
  std::ofstream(include_directory / name, std::ios::binary) << text;
}

void remove_include_directory() {
  std::error_code ec;
  std::filesystem::remove_all(include_directory, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "info-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  include_directory = pattern;
  std::atexit(remove_include_directory);
  write("child.info", "a 1\nb\n{\n  c \"x\" \\\n    \"y\"\n}\n");
  write("broken.info", "ok 1\n}\n");
  write("self.info", "#include \"self.info\"\n");
  std::filesystem::create_directory(include_directory / "dir");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = core::property_tree::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool may_leave = text.find('/') != std::string_view::npos;
  const std::string path = (include_directory / "main.info").string();
  boost::property_tree::ptree tree;
  try {
    detail::read_info(path, core::memory_buffer_ref(text, "fuzz"), tree, "main.info",
                      may_leave ? detail::max_include_depth + 1 : 0);
  } catch (const boost::property_tree::info_parser::info_parser_error& e) {
    // Every failure names a file and, past loading, a line of it.
    if (e.filename().empty() || e.line() == 0) std::abort();
  }
  return 0;
}
