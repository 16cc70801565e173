#include "app/cloud/body_plan.h"

#include <algorithm>
#include <charconv>

namespace cli::cloud {

namespace {

/// Reads one decimal number at the front of `text` and removes it; none
/// when there is none or it does not fit in 64 bits.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

/// Whether `text` starts with `prefix`, which is then removed.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

/// Whether a package answer from `offset` on announces more than `size`
/// bytes of package in all: a length, or a range, that ends past it.
/// Phrased as comparisons, so that no size the peer sends can overflow.
bool exceeds(const core::http_response_head_t& head, const std::optional<content_range_t>& range,
             std::uint64_t offset, std::uint64_t size) {
  if (offset > size || head.content_length_overflow) return true;
  if (head.content_length && *head.content_length > size - offset) return true;
  return range && (range->last >= size || range->total.value_or(0) > size);
}

}  // namespace

std::optional<content_range_t> parse_content_range(std::string_view range) {
  if (!take_prefix(range, "bytes ")) return std::nullopt;
  const std::optional<std::uint64_t> first = take_number(range);
  if (!first || !take_prefix(range, "-")) return std::nullopt;
  const std::optional<std::uint64_t> last = take_number(range);
  if (!last || *last < *first || !take_prefix(range, "/")) return std::nullopt;
  content_range_t parsed{*first, *last, std::nullopt};
  if (range == "*") return parsed;
  parsed.total = take_number(range);
  if (!parsed.total || !range.empty() || *parsed.total <= parsed.last) return std::nullopt;
  return parsed;
}

body_plan_t plan_body(const core::http_response_head_t& head, std::uint64_t resumed,
                      std::uint64_t update_size) {
  body_plan_t plan;
  std::optional<content_range_t> range;
  if (head.status_code == 206) {
    // Only the rest that was asked for may be appended.
    range = parse_content_range(head.content_range);
    if (resumed == 0 || !range || range->first != resumed) {
      plan.use = body_use::other_range;
      return plan;
    }
    plan.offset = resumed;
  } else if (head.status_code != 200) {
    plan.limit = head.content_length ? *head.content_length : error_body_limit;
    return plan;
  }
  // Before anything is written, not once the file has grown past it. A
  // release of unknown size still cannot be larger than a file.
  const std::uint64_t most = update_size > 0 ? update_size : largest_package_size;
  if (exceeds(head, range, plan.offset, most)) {
    plan.use = body_use::too_large;
    plan.exceeded = most;
    return plan;
  }
  plan.use = body_use::package;
  plan.start_over = head.status_code == 200 && resumed > 0;
  if (head.content_length) {
    plan.limit = head.content_length;
  } else if (update_size > plan.offset) {
    plan.limit = update_size - plan.offset;
  }
  return plan;
}

bool within_limit(const body_plan_t& plan, std::uint64_t received, std::uint64_t size) {
  return !plan.limit || (received <= *plan.limit && size <= *plan.limit - received);
}

std::int64_t count_past(std::int64_t count, std::uint64_t offset) {
  const auto counted = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  if (offset > largest_package_size || counted > largest_package_size - offset) {
    return static_cast<std::int64_t>(largest_package_size);
  }
  return static_cast<std::int64_t>(counted + offset);
}

}  // namespace cli::cloud
