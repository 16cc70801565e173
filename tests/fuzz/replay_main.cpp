// Replays inputs through a fuzz target's entry function without libFuzzer:
// linked with one *_fuzz.cpp, it runs LLVMFuzzerTestOneInput once for every
// file named on the command line or found in a named directory (in name
// order). A fault is caught by the sanitizers the build was made with.
//
//   <target>_replay CORPUS_DIRECTORY_OR_FILE...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace stdfs = std::filesystem;

std::vector<stdfs::path> inputs_of(int argc, char** argv) {
  std::vector<stdfs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const stdfs::path named = argv[i];
    if (!stdfs::is_directory(named)) {
      inputs.push_back(named);
      continue;
    }
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(named)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  const std::vector<stdfs::path> inputs = inputs_of(argc, argv);
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const stdfs::path& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.good() && !file.eof()) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
