// What a download does with an answer, decided from its head alone: the
// status, Content-Length and Content-Range as received, where the file
// already ends and the release's announced size. No network and no file:
// the download asks this at the first block of each answer.
//
// Sizes from the network are compared, never added unchecked: no value
// the peer sends can overflow the arithmetic here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/http_session.h"

namespace cli::cloud {

/// The byte positions of a Content-Range value "bytes FIRST-LAST/TOTAL"
/// (TOTAL may be "*").
struct content_range_t {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

/// The positions of a Content-Range value; none when it is not one (a
/// number past 64 bits, LAST before FIRST, TOTAL not past LAST).
std::optional<content_range_t> parse_content_range(std::string_view range);

/// Largest size a package file can reach (a file offset is signed 64-bit).
inline constexpr std::uint64_t largest_package_size = (std::uint64_t{1} << 63) - 1;

/// An error answer's body is never written; it is read up to this size.
inline constexpr std::uint64_t error_body_limit = 1024 * 1024;

/// How an answer's body is taken.
enum class body_use {
  package,      ///< the package's bytes from `offset` on: written
  error_body,   ///< not the package (an error status): read, not written
  too_large,    ///< announces more than the release's size: refused unwritten
  other_range,  ///< a 206 of another range than was asked for: refused unwritten
};

struct body_plan_t {
  body_use use = body_use::error_body;
  /// Where the body's first byte belongs in the package; 0 but for a 206.
  std::uint64_t offset = 0;
  /// The file holds bytes that this body replaces: it is emptied first (a
  /// whole package, 200, sent to a download that asked for the rest).
  bool start_over = false;
  /// Most body bytes taken; more fail the download. None: up to the end of
  /// the connection.
  std::optional<std::uint64_t> limit;
  /// The size that a too_large answer exceeds (for its message).
  std::uint64_t exceeded = 0;
};

/// The plan for an answer with `head` to a request for the package from
/// byte `resumed` on (0: all of it), for a release of `update_size` bytes
/// (0: unknown).
///
/// - 200: the package from 0, starting over when `resumed` > 0.
/// - 206 (to a request from `resumed` > 0) whose range starts at
///   `resumed`: the package from there; any other 206: other_range.
/// - Any other status: error_body, limited by its Content-Length or
///   error_body_limit.
/// - A package answer whose Content-Length, or range, ends past the
///   release's size (or past largest_package_size when the size is
///   unknown) is too_large; otherwise it is limited by its Content-Length,
///   or without one by what the release's size leaves.
body_plan_t plan_body(const core::http_response_head_t& head, std::uint64_t resumed,
                      std::uint64_t update_size);

/// Whether `size` more bytes after `received` stay within the plan's limit.
bool within_limit(const body_plan_t& plan, std::uint64_t received, std::uint64_t size);

/// A byte count of libcurl's (signed; negative counts as 0) moved past
/// `offset`, as the progress of the whole package; at most
/// largest_package_size.
std::int64_t count_past(std::int64_t count, std::uint64_t offset);

}  // namespace cli::cloud
