// XXH3-128 of a file's content, fed piece by piece as the content passes, in
// the text `xxhsum -H2` prints (32 lowercase hex digits, most significant
// byte first). It finds damage, not tampering. Feeding it never fails and
// never allocates.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

class content_digest {
 public:
  content_digest();
  ~content_digest() = default;
  content_digest(const content_digest&) = delete;
  content_digest& operator=(const content_digest&) = delete;

  /// Forgets what was fed: the digest of no bytes.
  void restart();
  void update(const void* data, std::size_t size);
  /// The digest of all bytes fed since the start (or the last restart).
  [[nodiscard]] std::string hex() const;
  /// The same into `out`, whose storage is reused.
  void hex(std::string& out) const;
  /// The digest of `size` bytes at `data` into `out`, as if fed at once to
  /// a digest just restarted: cheaper for content that is whole at hand.
  static void hex_of(const void* data, std::size_t size, std::string& out);

 private:
  // XXH3_state_t, kept opaque so that this header does not spread xxhash.h;
  // the state must be 64-byte aligned.
  alignas(64) unsigned char state_[576];
};

}  // namespace cli
