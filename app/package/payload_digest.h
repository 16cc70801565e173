// The SHA-512 of an update archive's payload, the digest its signature
// covers, built from the archive's bytes as they arrive in order, when the
// archive's size is known beforehand. The download builds it on its
// worker thread, so that unpacking the downloaded package needs no pass
// over the file before decoding it.
//
// The payload lies between the header (8 or 16 bytes, as the first 8
// bytes tell) and the 64-byte signature. Bytes of an archive that is not
// exactly the announced size, or whose header is unknown, give no digest;
// the reader then digests the file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/package/update_archive.h"
#include "core/crypto/digest.h"

namespace cli {

class payload_digest {
 public:
  explicit payload_digest(std::uint64_t archive_size) : archive_size_(archive_size) {}

  /// The next bytes of the archive.
  void update(const char* data, std::size_t size);

  /// The payload's digest once exactly the archive's size arrived with a
  /// known header; nothing otherwise. Call once.
  std::optional<payload_digest_t> final();

 private:
  /// Whether the header is known and leaves room for the signature.
  [[nodiscard]] bool has_payload() const {
    return header_size_ != 0 && archive_size_ >= header_size_ + archive_signature_size;
  }

  std::uint64_t archive_size_;
  std::uint64_t received_ = 0;
  char magic_[8]{};
  std::uint64_t header_size_ = 0;  ///< 0 until a known magic arrived
  core::crypto::openssl::hash_t<core::crypto::openssl::nid_sha512> hash_;
};

}  // namespace cli
