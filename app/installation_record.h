// The installation record: what one install made, written beside it so that
// `fennik status` can say what is installed and `fennik verify` can find
// damage and drift. The digests find changes, not tampering: the package's
// signature was checked at install time, and the record sits beside what it
// describes, where whoever can change the tree can change it too.
//
// The record is the file ".velqor-work/record.jsonl" of an installation,
// JSON Lines (one JSON object per line, each ending in "\n"), written and
// read as a stream, so that memory does not grow with the entries:
//
//   line 1, the header:
//     {"record":"fennik installation record","format":1,
//      "version":"1.2.3" | null,       the release the service announced
//      "stream":"beta" | null,         the --stream the run asked for
//      "package_size":N,               bytes of the package (the cache file)
//      "package_sha256":"<64 hex>",    SHA-256 of the whole package
//      "payload_sha512":"<128 hex>",   the digest its signature covers
//      "installed_at":"2027-01-05T05:12:03Z",  UTC, for information only
//      "fennik":"2.6.4.0"}
//     version and stream are null for an install from a cache file.
//   every further line, one entry the run made below the location, in the
//   order made (parent directories included, the work directory and
//   config.info not), in its final state:
//     {"path":"bin/velqor",            relative to the location, '/'-separated
//      "type":"file" | "directory" | "symlink",
//      "mode":"0755",                  the 12 permission bits, 4 octal digits
//      "uid":0,"gid":0,
//      "size":N,                       file content or link target bytes; 0 for a directory
//      "xxh3_128":"<32 hex>"}          files only: XXH3-128 as `xxhsum -H2` prints it
//     a symbolic link has "target":"...".
//   A name or link target that is not valid UTF-8 is written as
//   "path_hex" / "target_hex" instead (lowercase hex of the bytes), so every
//   name survives byte for byte. Readers ignore keys they do not know; a
//   header whose "format" is not 1 is refused.
//
// Failures throw std::runtime_error (a damaged record: "Installation record
// {name} is damaged at line {n}: {what}") or std::system_error (a read or
// write failure, with the file's name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace cli {

/// "record.jsonl", in the work directory.
[[nodiscard]] std::string_view record_file_name();

/// The format version this program writes and reads.
inline constexpr int record_format_version = 1;

struct record_header_t {
  std::optional<std::string> version;  ///< announced by the service; none from a cache file
  std::optional<std::string> stream;   ///< asked for with --stream; none from a cache file
  std::uint64_t package_size = 0;
  std::string package_sha256;  ///< lowercase hex
  std::string payload_sha512;  ///< lowercase hex
  std::string installed_at;    ///< RFC 3339, UTC
  std::string fennik_version;
};

enum class record_entry_type { file, directory, symlink };

struct record_entry_t {
  std::string path;  ///< raw bytes, relative to the location
  record_entry_type type = record_entry_type::file;
  std::uint32_t mode = 0;  ///< permission bits, special bits included (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;  ///< content bytes of a file, target bytes of a link
  std::string target;      ///< a link's target, raw bytes
  std::string xxh3_128;    ///< a file's digest, 32 lowercase hex digits
};

/// One line of the record (without its "\n").
[[nodiscard]] std::string encode_record_header(const record_header_t& header);
[[nodiscard]] std::string encode_record_entry(const record_entry_t& entry);
/// Appends the line of `entry` (without its "\n") to `out`.
void append_record_entry(std::string& out, const record_entry_t& entry);

/// Appends lines to an open record file through a buffer of its own.
/// Throws std::system_error "Failed to write file {name}" when a write fails.
class record_writer {
 public:
  record_writer(core::unique_fd file, std::string name);
  void write(const record_header_t& header);
  void write(const record_entry_t& entry);
  /// Writes what is buffered; the file stays open (for a sync).
  void flush();
  [[nodiscard]] const core::unique_fd& file() const { return file_; }

 private:
  void append(std::string_view line);

  core::unique_fd file_;
  std::string name_;
  std::string buffer_;
};

/// Reads a record file line by line; holds one line at a time.
class record_reader {
 public:
  /// Reads the header from `file` (open for reading), which messages name
  /// `name`. Throws when it is missing, damaged or of another format.
  record_reader(core::unique_fd file, std::string name);
  [[nodiscard]] const record_header_t& header() const { return header_; }
  /// The next entry into `entry`; false at the end of the record.
  bool next(record_entry_t& entry);

 private:
  /// The next line without its "\n"; false at the end.
  bool next_line(std::string& line);

  core::unique_fd file_;
  std::string name_;
  record_header_t header_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t line_number_ = 0;
  bool at_end_ = false;
};

}  // namespace cli

namespace cli {

/// The final state of a file that differs from the line written when it
/// was made: rewritten by a later entry, or its special bits not kept.
struct record_amendment_t {
  core::fs::unique_id id;
  std::optional<std::uint32_t> mode;
  bool rewritten = false;  ///< then size and xxh3_128 are its final content's
  std::uint64_t size = 0;
  std::string xxh3_128;
};

/// Copies the record `from` to `to`, every file entry that is one of the
/// `amendments` (by the identity of the entry at its path below `tree`,
/// later amendments winning) in its final state. Looks up only file
/// entries, and only when there are amendments. Throws as the reader and
/// writer do, std::system_error "Failed to read file {path}" when an
/// entry's status cannot be read.
void amend_record(record_reader& from, record_writer& to, const core::fs::directory_handle& tree,
                  const std::vector<record_amendment_t>& amendments);

}  // namespace cli
