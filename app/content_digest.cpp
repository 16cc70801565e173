#include "app/content_digest.h"

#include "core/hex.h"

// The state is kept in place rather than allocated per digest.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
// The library picks the widest vector unit the processor has (AVX2,
// AVX-512) at run time; the plain entry points use only the baseline SSE2.
#include <xxh_x86dispatch.h>

#include <new>

namespace cli {

namespace {

XXH3_state_t* state_of(unsigned char* storage) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(storage));
}

const XXH3_state_t* state_of(const unsigned char* storage) {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(storage));
}

/// Most significant byte first, as `xxhsum -H2` prints it.
void write_hex(XXH128_hash_t hash, std::string& out) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  out.clear();
  core::append_lower_hex(
      out, {reinterpret_cast<const char*>(canonical.digest), sizeof(canonical.digest)});
}

}  // namespace

content_digest::content_digest() {
  static_assert(sizeof(XXH3_state_t) <= sizeof(state_), "the XXH3 state does not fit");
  static_assert(alignof(XXH3_state_t) <= 64, "the XXH3 state needs more alignment");
  XXH3_state_t* state = new (state_) XXH3_state_t;
  XXH3_INITSTATE(state);
  restart();
}

void content_digest::restart() {
  // Only fails for a null state.
  (void)XXH3_128bits_reset(state_of(state_));
}

void content_digest::update(const void* data, std::size_t size) {
  (void)XXH3_128bits_update(state_of(state_), data, size);
}

std::string content_digest::hex() const {
  std::string out;
  hex(out);
  return out;
}

void content_digest::hex(std::string& out) const {
  write_hex(XXH3_128bits_digest(state_of(state_)), out);
}

void content_digest::hex_of(const void* data, std::size_t size, std::string& out) {
  write_hex(XXH3_128bits(data, size), out);
}

}  // namespace cli
