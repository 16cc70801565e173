// What `fennik status` and `fennik verify` answer with: their exit
// statuses, and the two ways their lines show names that they do not
// control (a path or a link target may hold any byte but '/' and NUL).
//
// Exit statuses of status: 0 installed, 1 failure, 2 not an installation,
// 3 made by an earlier fennik (config.info without a record), 4 unfinished,
// 5 in use. Of verify: 0 every recorded entry matches and nothing is
// unrecorded, 1 failure, 2 something differs, 3 nothing differs but some
// entry cannot be read. Scripts depend on these numbers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cli {

namespace status_exit {
inline constexpr int installed = 0;
inline constexpr int failure = 1;
inline constexpr int not_installed = 2;
inline constexpr int no_record = 3;
inline constexpr int unfinished = 4;
inline constexpr int in_use = 5;
}  // namespace status_exit

namespace verify_exit {
inline constexpr int matches = 0;
inline constexpr int failure = 1;
inline constexpr int differs = 2;
inline constexpr int unreadable = 3;
}  // namespace verify_exit

/// `text` as one line of a terminal can show it: a backslash as "\\", and
/// every byte that is a control character or not part of valid UTF-8 as
/// "\xNN", so that no name can start a line or move the cursor.
[[nodiscard]] std::string printable(std::string_view text);

/// Sets `key` of `object` to `text`, or, when `text` is not valid UTF-8,
/// `key` + "_hex" to its bytes in lowercase hexadecimal, as the record
/// writes such names.
void put_text(nlohmann::ordered_json& object, const std::string& key, std::string_view text);

/// One JSON value on one line of standard output.
void print_json_line(const nlohmann::ordered_json& object);

/// Writes out what standard output holds, so that an answer that did not
/// reach its reader is a failure: throws interrupted_error when an
/// interrupting signal arrived (SIGPIPE from a reader that left), else
/// std::system_error "Failed to write to standard output" when the write
/// failed.
void finish_output();

}  // namespace cli
