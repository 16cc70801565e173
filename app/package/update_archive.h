// Reading update archives: a header ("kvupdate", or "kvupdat3" and a
// platform identifier), an RC4-encrypted zstd stream of entries, and a
// 64-byte Ed25519 signature over the SHA-512 of the stored payload.
//
// open_update_archive checks the header and has the signature checked
// before a single payload byte is decrypted; then next_entry and
// read_content hand out the entries in archive order. A thread of the
// reader's own reads, digests and decrypts the payload a few blocks ahead
// of the decompression, which runs on the calling thread; it is joined
// before the reader goes away. Decoding thus digests the payload again as
// it reads it, and next_entry fails at the terminator when
// those bytes are not the ones whose signature was accepted (the file
// changed in between), so a caller must treat entries as unconfirmed
// until the terminator has been read. Every failure
// throws: std::ios_base::failure "bad read" for truncated input,
// std::runtime_error for format and signature failures, Boost's
// zstd_error for a damaged stream, core::crypto::cipher_error for cipher
// set-up, std::system_error "Failed to start a worker thread: ..." when the
// decoding thread cannot start, interrupted_error once an interrupting
// signal arrived while waiting for the decoding thread. A reader that threw
// is unusable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/array_view.h"
#include "core/iostreams/universal_source.h"

namespace cli {

/// Magic of base-layout archives.
inline constexpr std::string_view base_archive_magic = "kvupdate";
/// Magic of platform-layout archives; the platform identifier follows it
/// (8 bytes, little-endian).
inline constexpr std::string_view platform_archive_magic = "kvupdat3";
/// The one platform identifier accepted.
inline constexpr std::uint64_t accepted_platform_id = 0x2000000000000002;
/// Size of the signature trailer that ends every archive.
inline constexpr std::uint64_t archive_signature_size = 64;

/// The header size (magic and, in the platform layout, platform identifier)
/// that an archive starting with `magic` (its first 8 bytes) has; 0 for an
/// unknown magic.
constexpr std::uint64_t archive_header_size(std::string_view magic) {
  if (magic == platform_archive_magic) return 16;
  if (magic == base_archive_magic) return 8;
  return 0;
}

/// The longest entry name accepted.
inline constexpr std::uint64_t max_entry_name = 4096;

/// Kind of an entry; any value but symbolic_link is a regular file.
enum entry_type : std::uint32_t { regular_file = 0, symbolic_link = 1 };

/// Decides whether `signature` (the 64 trailer bytes) is valid for `digest`
/// (the 64-byte SHA-512 of the payload). Both views live only for the call.
using package_verifier_t = std::function<bool(core::array_view<unsigned char> signature,
                                              core::array_view<unsigned char> digest)>;

/// The SHA-512 of an archive's payload.
using payload_digest_t = std::array<unsigned char, 64>;

struct archive_options_t {
  /// RC4 key of platform-layout archives; base-layout ones use the
  /// built-in archive key.
  core::array_view<unsigned char> package_key;
  package_verifier_t package_verifier;
  /// The payload's digest, taken as the archive was written (a download):
  /// the signature is checked against it instead of a first pass over the
  /// file. Decoding still digests what it decodes and fails at the
  /// terminator when that differs.
  std::optional<payload_digest_t> payload_digest;
};

struct archive_entry_t {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  entry_type type = regular_file;
};

/// An opened archive standing between entries; move-only.
class update_archive_reader {
 public:
  update_archive_reader(update_archive_reader&&) noexcept;
  update_archive_reader& operator=(update_archive_reader&&) noexcept;
  ~update_archive_reader();

  /// 0 for the base layout.
  [[nodiscard]] std::uint64_t platform_id() const;
  /// 8 (base layout) or 16 (platform layout).
  [[nodiscard]] int header_size() const;
  /// Bytes of the whole package.
  [[nodiscard]] std::uint64_t package_size() const;
  /// The digest of the payload whose signature was accepted.
  [[nodiscard]] const payload_digest_t& payload_digest() const;
  /// SHA-256 of the whole package, taken in the signature pass; empty when
  /// the options gave the payload's digest and there was no such pass.
  [[nodiscard]] const std::vector<unsigned char>& package_sha256() const;

  struct state;

 private:
  explicit update_archive_reader(std::unique_ptr<state> opened);
  friend update_archive_reader open_update_archive(core::iostreams::universal_source,
                                                   const archive_options_t&);
  friend std::optional<archive_entry_t> next_entry(update_archive_reader&);
  friend std::streamsize read_content(update_archive_reader&, char*, std::streamsize);

  std::unique_ptr<state> state_;
};

/// Checks the header and the signature, then sets up decryption and
/// decompression. Throws on every failure (see above).
update_archive_reader open_update_archive(core::iostreams::universal_source source,
                                          const archive_options_t& options);

/// The next entry header, or nothing after the terminator. Call only once
/// the current entry's content has been read to its end. Reaching the
/// terminator throws std::runtime_error "verification failed" when the
/// payload decoded differs from the payload that was verified.
std::optional<archive_entry_t> next_entry(update_archive_reader& reader);

/// Up to `count` bytes of the current entry's content: the number placed
/// in `buffer`, -1 once the content is exhausted, 0 when the stream gave
/// nothing without ending. A count of 0 or less is returned as it is.
std::streamsize read_content(update_archive_reader& reader, char* buffer, std::streamsize count);

}  // namespace cli
