#include "app/package/update_archive.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/iostreams/chain.hpp>
#include <boost/iostreams/filter/zstd.hpp>

#include "app/interruption.h"
#include "app/package/package_keys.h"
#include "core/crypto/cipher.h"
#include "core/crypto/digest.h"
#include "core/iostreams/restriction.h"
#include "core/iostreams/symetric_cryptor_filter.h"

namespace cli {
namespace {

using core::iostreams::restriction;
using core::iostreams::universal_source;

constexpr std::int64_t signature_size = 64;
constexpr std::int64_t digest_chunk = 65536;

// Buffer sizes of the decoding chain, chosen by measuring unpacking with bench/run:
// Boost's defaults (4096 / 128 / 4096) unpacked 256 MiB about 1.45 times
// slower than 32 KiB buffers; 16 KiB to 128 KiB measured about the same.
constexpr std::streamsize device_buffer_size = 32768;
constexpr std::streamsize cryptor_buffer_size = 32768;
constexpr std::streamsize zstd_buffer_size = 32768;

[[noreturn]] void throw_bad_read() {
  throw std::ios_base::failure("bad read", std::make_error_code(std::io_errc::stream));
}

/// Reads exactly `count` bytes from anything with read(char*, n).
template <class Source>
void read_exactly(Source& source, char* buffer, std::streamsize count) {
  while (count > 0) {
    const std::streamsize result = source.read(buffer, count);
    if (result <= 0) throw_bad_read();
    buffer += result;
    count -= result;
  }
}

template <class Unsigned, class Source>
Unsigned read_little_endian(Source& source) {
  unsigned char bytes[sizeof(Unsigned)];
  read_exactly(source, reinterpret_cast<char*>(bytes), sizeof bytes);
  Unsigned value = 0;
  for (std::size_t i = sizeof bytes; i-- > 0;) value = static_cast<Unsigned>(value << 8 | bytes[i]);
  return value;
}

using sha512_t = core::crypto::openssl::hash_t<core::crypto::openssl::nid_sha512>;

/// The payload digest that decoding builds again, and what it must equal.
struct payload_check_t {
  sha512_t hash;
  sha512_t::value_type signed_digest{};
  std::int64_t length = 0;
  std::int64_t consumed = 0;
};

/// The payload as the decoding chain reads it, digested on the way: the file
/// can change between the signature pass and decoding, and only the bytes
/// that were decoded matter.
class digesting_payload {
 public:
  using char_type = char;
  struct category : boost::iostreams::input, boost::iostreams::device_tag {};

  digesting_payload(restriction<universal_source> payload, std::shared_ptr<payload_check_t> check)
      : payload_(payload), check_(std::move(check)) {}

  std::streamsize read(char* buffer, std::streamsize count) {
    const std::streamsize result = payload_.read(buffer, count);
    if (result > 0) {
      check_->hash.update(buffer, static_cast<std::size_t>(result));
      check_->consumed += result;
    }
    return result;
  }

 private:
  restriction<universal_source> payload_;
  std::shared_ptr<payload_check_t> check_;
};

}  // namespace

struct update_archive_reader::state {
  explicit state(universal_source input) : source(std::move(input)) {}

  universal_source source;
  boost::iostreams::chain<boost::iostreams::input> chain;
  std::uint64_t platform_id = 0;
  int header_size = 8;
  bool at_end = false;
  std::uint64_t remaining = 0;
  std::shared_ptr<payload_check_t> payload_check = std::make_shared<payload_check_t>();
};

namespace {

using state = update_archive_reader::state;

void read_header(state& s) {
  std::array<char, 8> bytes{};
  read_exactly(s.source, bytes.data(), bytes.size());
  const std::string_view magic(bytes.data(), bytes.size());
  if (magic == platform_archive_magic) {
    s.platform_id = read_little_endian<std::uint64_t>(s.source);
    s.header_size = 16;
    if (s.platform_id != accepted_platform_id) {
      throw std::runtime_error("bad velqor update archive platform");
    }
  } else if (magic != base_archive_magic) {
    throw std::runtime_error("bad velqor update archive format");
  }
}

/// SHA-512 of the stored payload, read raw in chunks straight from the source.
sha512_t::value_type digest_payload(state& s, std::int64_t length) {
  sha512_t hash;
  std::vector<char> chunk(digest_chunk);
  for (std::int64_t left = length; left > 0;) {
    throw_if_interrupted();
    const std::streamsize result = s.source.read(chunk.data(), std::min(digest_chunk, left));
    if (result == -1) break;  // a short file then fails the signature check
    hash.update(chunk.data(), static_cast<std::size_t>(result));
    left -= result;
  }
  return hash.final();
}

/// Digests what decoding left of the payload and compares the whole with
/// the digest whose signature was accepted.
void confirm_decoded_payload(state& s) {
  payload_check_t& check = *s.payload_check;
  restriction<universal_source> rest(s.source, s.header_size + check.consumed,
                                     check.length - check.consumed);
  std::vector<char> chunk(digest_chunk);
  for (std::streamsize result; (result = rest.read(chunk.data(), digest_chunk)) > 0;) {
    check.hash.update(chunk.data(), static_cast<std::size_t>(result));
  }
  if (check.hash.final() != check.signed_digest) throw std::runtime_error("verification failed");
}

std::vector<unsigned char> read_trailer(state& s) {
  std::vector<unsigned char> trailer(signature_size);
  if (std::streamoff(s.source.seek(-signature_size, std::ios_base::end)) == -1) throw_bad_read();
  read_exactly(s.source, reinterpret_cast<char*>(trailer.data()), signature_size);
  return trailer;
}

}  // namespace

update_archive_reader::update_archive_reader(std::unique_ptr<state> opened)
    : state_(std::move(opened)) {}
update_archive_reader::update_archive_reader(update_archive_reader&&) noexcept = default;
update_archive_reader& update_archive_reader::operator=(update_archive_reader&&) noexcept = default;
update_archive_reader::~update_archive_reader() = default;

std::uint64_t update_archive_reader::platform_id() const { return state_->platform_id; }
int update_archive_reader::header_size() const { return state_->header_size; }

update_archive_reader open_update_archive(universal_source source,
                                          const archive_options_t& options) {
  auto s = std::make_unique<state>(std::move(source));
  const std::int64_t size = std::streamoff(s->source.seek(0, std::ios_base::end));
  s->source.seek(0, std::ios_base::beg);
  read_header(*s);

  const std::int64_t payload_length = size - s->header_size - signature_size;
  if (size < 0 || payload_length < 0) throw std::runtime_error("bad offset");
  restriction<universal_source> payload(s->source, s->header_size, payload_length);

  const auto digest = digest_payload(*s, payload_length);
  const auto trailer = read_trailer(*s);
  if (!options.package_verifier || !options.package_verifier(trailer, digest)) {
    throw std::runtime_error("verification failed");
  }
  s->payload_check->signed_digest = digest;
  s->payload_check->length = payload_length;

  if (std::streamoff(payload.seek(0, std::ios_base::beg)) != 0) {
    throw std::runtime_error("bad offset");
  }
  const core::array_view<unsigned char> key =
      s->platform_id != 0 ? options.package_key : builtin_archive_key();
  auto cipher = std::make_shared<core::crypto::cipher>(core::crypto::cipher_algorithm::rc4,
                                                       core::crypto::cipher_mode::none);
  cipher->init(key.data(), key.size(), nullptr, 0, core::crypto::cipher_operation::encrypt_nopad);
  s->chain.push(boost::iostreams::zstd_decompressor(zstd_buffer_size));
  s->chain.push(core::iostreams::symetric_cryptor_filter<core::crypto::rc4>(std::move(cipher)),
                cryptor_buffer_size);
  s->chain.push(digesting_payload(payload, s->payload_check), device_buffer_size);
  return update_archive_reader(std::move(s));
}

std::optional<archive_entry_t> next_entry(update_archive_reader& reader) {
  state& s = *reader.state_;
  if (s.at_end) return std::nullopt;
  const auto name_length = read_little_endian<std::uint64_t>(s.chain);
  if (name_length > max_entry_name) throw std::runtime_error("max path size exceeded");
  archive_entry_t entry;
  entry.name.resize(name_length);
  read_exactly(s.chain, entry.name.data(), static_cast<std::streamsize>(name_length));
  if (entry.name.ends_with(".dll")) throw std::runtime_error("bad update, wrong platform");
  entry.size = read_little_endian<std::uint64_t>(s.chain);
  entry.mode = read_little_endian<std::uint32_t>(s.chain);
  entry.type = static_cast<entry_type>(read_little_endian<std::uint32_t>(s.chain));
  if (name_length == 0) {
    confirm_decoded_payload(s);
    s.at_end = true;
    return std::nullopt;
  }
  s.remaining = entry.size;
  return entry;
}

std::streamsize read_content(update_archive_reader& reader, char* buffer, std::streamsize count) {
  state& s = *reader.state_;
  if (count <= 0) return count;
  if (s.remaining == 0) return -1;
  const auto wanted = static_cast<std::streamsize>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(count), s.remaining));
  const std::streamsize result = s.chain.read(buffer, wanted);
  if (result <= 0) return result;
  s.remaining -= static_cast<std::uint64_t>(result);
  return result;
}

}  // namespace cli
