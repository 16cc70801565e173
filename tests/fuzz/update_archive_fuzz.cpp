// Opens a package held in memory with a verifier that accepts any
// signature, so that decryption, decompression and the entry parser see
// the input (see archive_input.h for what the input stands for), and reads
// every entry to its end. Beyond the sanitizers it checks the reader's
// contract: names within the limit, never more content than announced,
// and no endless run of empty reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive_failures.h"
#include "archive_input.h"

namespace {

/// A seekable source over bytes in memory.
class memory_source {
 public:
  explicit memory_source(const std::string& bytes) : bytes_(bytes) {}

  std::streamsize read(char* buffer, std::streamsize count) {
    const auto left = static_cast<std::streamsize>(bytes_.size()) - position_;
    if (left <= 0) return -1;
    const std::streamsize n = std::min(count, left);
    bytes_.copy(buffer, static_cast<std::size_t>(n), static_cast<std::size_t>(position_));
    position_ += n;
    return n;
  }

  std::streampos seek(std::int64_t offset, std::ios_base::seekdir way) {
    std::int64_t target = offset;
    if (way == std::ios_base::cur) target += position_;
    if (way == std::ios_base::end) target += static_cast<std::int64_t>(bytes_.size());
    if (target < 0 || target > static_cast<std::int64_t>(bytes_.size())) return -1;
    position_ = target;
    return position_;
  }

 private:
  const std::string& bytes_;
  std::int64_t position_ = 0;
};

void check(bool condition) {
  if (!condition) std::abort();
}

void read_entry(cli::update_archive_reader& reader, const cli::archive_entry_t& entry) {
  check(!entry.name.empty() && entry.name.size() <= cli::max_entry_name);
  char buffer[4096];
  std::uint64_t total = 0;
  int empty_reads = 0;
  for (;;) {
    const std::streamsize result = cli::read_content(reader, buffer, sizeof buffer);
    if (result == -1) break;
    check(result >= 0 && result <= static_cast<std::streamsize>(sizeof buffer));
    empty_reads = result == 0 ? empty_reads + 1 : 0;
    check(empty_reads < 1000);
    total += static_cast<std::uint64_t>(result);
    check(total <= entry.size);
  }
  check(cli::read_content(reader, buffer, sizeof buffer) == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string package = fuzz_support::package_of(data, size);
  memory_source source(package);
  fuzz_support::expect_only_archive_failures([&] {
    auto reader = cli::open_update_archive(core::iostreams::universal_source(source),
                                           fuzz_support::accepting_options());
    while (const auto entry = cli::next_entry(reader)) read_entry(reader, *entry);
    check(!cli::next_entry(reader));
  });
  return 0;
}
