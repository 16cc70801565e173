// Feeds arbitrary answer heads to the download's plan for an answer's body,
// and arbitrary block sizes to its limit: status, Content-Length (or one too
// large to read), Content-Range, where a resumed file ends and the
// release's size. A plan that breaks its rules, or arithmetic that
// overflows (UBSan), is a finding.
//
// Input: resumed file size (8 bytes), release size (8), status (2), flags
// (1: bit 0 a Content-Length is given, bit 1 it was too large to read),
// Content-Length (8), progress count (8), then the Content-Range text up to
// a byte 0, then block sizes (2 bytes each) of the body; numbers little
// endian.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/cloud/body_plan.h"

namespace {

using cli::cloud::body_use;

class input {
 public:
  input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && at_ < size_; ++i) {
      value = static_cast<T>(value | static_cast<T>(static_cast<T>(data_[at_++]) << (8 * i)));
    }
    return value;
  }
  std::string_view take_text() {
    const std::size_t start = at_;
    while (at_ < size_ && data_[at_] != 0) ++at_;
    const std::string_view text(reinterpret_cast<const char*>(data_) + start, at_ - start);
    if (at_ < size_) ++at_;
    return text;
  }
  bool empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void require(bool rule) {
  if (!rule) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in(data, size);
  const auto resumed = in.take<std::uint64_t>();
  const auto update_size = in.take<std::uint64_t>();
  core::http_response_head_t head;
  head.status_code = in.take<std::uint16_t>();
  const auto flags = in.take<std::uint8_t>();
  const auto length = in.take<std::uint64_t>();
  if ((flags & 1) != 0) head.content_length = length;
  head.content_length_overflow = (flags & 2) != 0;
  const auto progress = static_cast<std::int64_t>(in.take<std::uint64_t>());
  head.content_range = std::string(in.take_text());

  if (const auto range = cli::cloud::parse_content_range(head.content_range)) {
    require(range->first <= range->last);
    require(!range->total || *range->total > range->last);
  }

  const cli::cloud::body_plan_t plan = cli::cloud::plan_body(head, resumed, update_size);
  const std::uint64_t most = update_size > 0 ? update_size : cli::cloud::largest_package_size;
  switch (plan.use) {
    case body_use::package:
      require(head.status_code == 200 || head.status_code == 206);
      require(plan.offset == (head.status_code == 206 ? resumed : 0));
      require(plan.start_over == (head.status_code == 200 && resumed > 0));
      require(plan.offset <= most);
      // The body never takes the file past the release, nor past a file.
      if (plan.limit) require(*plan.limit <= most - plan.offset);
      break;
    case body_use::too_large: require(plan.exceeded == most); break;
    case body_use::other_range: require(head.status_code == 206); break;
    case body_use::error_body: require(plan.limit.has_value()); break;
  }
  const std::int64_t counted = cli::cloud::count_past(progress, plan.offset);
  require(counted >= 0 && static_cast<std::uint64_t>(counted) <= cli::cloud::largest_package_size);

  // Blocks are taken while they fit the limit; what was taken never passes it.
  std::uint64_t received = 0;
  while (!in.empty()) {
    const auto block = in.take<std::uint16_t>();
    if (!cli::cloud::within_limit(plan, received, block)) break;
    received += block;
    if (plan.limit) require(received <= *plan.limit);
  }
  return 0;
}
