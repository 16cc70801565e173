#include "app/package/update_archive.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <zstd.h>
#include <boost/iostreams/filter/zstd.hpp>

#include "app/interruption.h"
#include "app/package/package_keys.h"
#include "core/crypto/cipher.h"
#include "core/crypto/digest.h"
#include "core/iostreams/restriction.h"
#include "core/system_error.h"
#include "core/worker_pipeline.h"

namespace cli {
namespace {

using core::iostreams::restriction;
using core::iostreams::universal_source;

constexpr auto signature_size = static_cast<std::int64_t>(archive_signature_size);
constexpr std::int64_t digest_chunk = 65536;
// Chunks of the signature pass on their way to the package's SHA-256.
constexpr std::size_t whole_digest_blocks_in_flight = 8;

// Payload read, digested and decrypted ahead of the decompression: 512 KiB.
constexpr std::size_t payload_block_size = 65536;
constexpr std::size_t payload_blocks_in_flight = 8;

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

/// A block of the payload, read, digested and decrypted by the decoding
/// thread, then decompressed by the calling thread.
struct payload_block_t {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;  ///< plaintext bytes; 0 past the end of the payload
};

/// Reads, digests and decrypts the payload on a thread of its own, a few
/// blocks ahead of the decompression: those three cost about as much as
/// decompressing and would otherwise lengthen the one thread that bounds
/// the unpacking. The digest covers exactly the bytes decrypted, so that
/// the file can change between the signature pass and decoding and only
/// the bytes that were decoded matter.
///
/// Every block of the pool starts with the decoding thread as a request
/// and comes back filled, in order; the calling thread sends each one back
/// once it has decompressed it.
class payload_decoder {
 public:
  /// Starts the decoding thread; throws std::system_error when it cannot
  /// start.
  payload_decoder(restriction<universal_source> payload,
                  std::unique_ptr<core::crypto::cipher> cipher)
      : payload_(payload),
        cipher_(std::move(cipher)),
        pipeline_(make_pool(), [this](payload_block_t& block) { fill(block); },
                  &throw_if_interrupted,
                  {core::pool_start::worker, core::interrupted_work::dropped}) {
    if (const std::error_code ec = pipeline_.start()) {
      core::throw_system_error(ec, "Failed to start a worker thread");
    }
  }
  payload_decoder(const payload_decoder&) = delete;
  payload_decoder& operator=(const payload_decoder&) = delete;

  /// The next block of plaintext, empty at the end of the payload; the
  /// block returned before goes back to the decoding thread. Throws what
  /// the decoding thread threw, or interrupted_error.
  std::string_view next_block() {
    if (pipeline_.holding()) pipeline_.hand_over();
    const payload_block_t& block = pipeline_.acquire();
    return {block.data.get(), block.size};
  }

  /// Joins the decoding thread; digest() and consumed() then cover every
  /// byte it read, including those read ahead and not decompressed.
  void finish() { pipeline_.finish(); }
  sha512_t& digest() { return hash_; }
  std::int64_t consumed() const { return consumed_; }

 private:
  static std::vector<payload_block_t> make_pool() {
    std::vector<payload_block_t> pool(payload_blocks_in_flight);
    for (payload_block_t& block : pool) block.data = std::make_unique<char[]>(payload_block_size);
    return pool;
  }

  // On the decoding thread.
  void fill(payload_block_t& block) {
    block.size = 0;
    const std::streamsize result =
        payload_.read(block.data.get(), static_cast<std::streamsize>(payload_block_size));
    if (result <= 0) return;
    const auto size = static_cast<std::size_t>(result);
    hash_.update(block.data.get(), size);
    consumed_ += result;
    auto* bytes = reinterpret_cast<unsigned char*>(block.data.get());
    if (const auto output = cipher_->update(bytes, size, bytes, size);
        !output || output->size != size) {
      throw core::crypto::cipher_error("Failed to decrypt the update archive");
    }
    block.size = size;
  }

  restriction<universal_source> payload_;
  std::unique_ptr<core::crypto::cipher> cipher_;
  sha512_t hash_;
  std::int64_t consumed_ = 0;
  // Its destructor stops and joins the thread that uses the members above.
  core::worker_pipeline<payload_block_t> pipeline_;
};

/// The payload's plaintext decompressed on the calling thread, straight
/// into the caller's buffer when it is large (file content), through a
/// small staging buffer otherwise (entry headers).
class payload_decompressor {
 public:
  explicit payload_decompressor(payload_decoder& decoder)
      : decoder_(decoder), context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
  }
  ~payload_decompressor() { ZSTD_freeDCtx(context_); }
  payload_decompressor(const payload_decompressor&) = delete;
  payload_decompressor& operator=(const payload_decompressor&) = delete;

  /// Bytes placed in `buffer`, or -1 at the end of the payload. Throws
  /// zstd_error for a damaged stream.
  std::streamsize read(char* buffer, std::streamsize count) {
    const auto wanted = static_cast<std::size_t>(count);
    if (staged_begin_ == staged_end_) {
      if (wanted >= staging_size) return decompress(buffer, wanted);
      const std::streamsize result = decompress(staging_.data(), staging_size);
      if (result == -1) return -1;
      staged_begin_ = 0;
      staged_end_ = static_cast<std::size_t>(result);
    }
    const std::size_t n = std::min(wanted, staged_end_ - staged_begin_);
    std::memcpy(buffer, staging_.data() + staged_begin_, n);
    staged_begin_ += n;
    return static_cast<std::streamsize>(n);
  }

 private:
  static constexpr std::size_t staging_size = 16384;

  /// At least one byte, or -1 once the payload is exhausted and the
  /// decompressor holds nothing more.
  std::streamsize decompress(char* buffer, std::size_t capacity) {
    ZSTD_outBuffer output{buffer, capacity, 0};
    for (;;) {
      // Also with no input left: the context may still hold output.
      const std::size_t result = ZSTD_decompressStream(context_, &output, &input_);
      if (ZSTD_isError(result)) throw boost::iostreams::zstd_error(result);
      if (output.pos > 0) return static_cast<std::streamsize>(output.pos);
      if (input_.pos < input_.size) continue;
      if (ended_) return -1;
      const std::string_view block = decoder_.next_block();
      if (block.empty()) {
        ended_ = true;
        return -1;
      }
      input_ = {block.data(), block.size(), 0};
    }
  }

  payload_decoder& decoder_;
  ZSTD_DCtx* context_;
  ZSTD_inBuffer input_{"", 0, 0};
  bool ended_ = false;
  std::array<char, staging_size> staging_{};
  std::size_t staged_begin_ = 0;
  std::size_t staged_end_ = 0;
};

}  // namespace

struct update_archive_reader::state {
  explicit state(universal_source input) : source(std::move(input)) {}
  // The decoding thread reads the source: it is joined before any member
  // goes, whatever their order.
  ~state() {
    plaintext.reset();
    decoder.reset();
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  universal_source source;
  std::uint64_t platform_id = 0;
  int header_size = 8;
  bool at_end = false;
  std::uint64_t remaining = 0;
  sha512_t::value_type signed_digest{};
  std::int64_t payload_length = 0;
  std::uint64_t package_size = 0;
  std::array<char, 16> header{};
  /// SHA-256 of the whole package, when the signature pass read it.
  std::vector<unsigned char> package_sha256;
  std::optional<payload_decoder> decoder;
  std::optional<payload_decompressor> plaintext;  ///< reads from the decoder
};

namespace {

using state = update_archive_reader::state;

void read_header(state& s) {
  char* bytes = s.header.data();
  read_exactly(s.source, bytes, 8);
  const std::uint64_t header_size = archive_header_size({bytes, 8});
  if (header_size == 0) throw std::runtime_error("bad velqor update archive format");
  s.header_size = static_cast<int>(header_size);
  if (header_size == 16) {
    s.platform_id = read_little_endian<std::uint64_t>(s.source);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(s.platform_id >> (8 * i));
    if (s.platform_id != accepted_platform_id) {
      throw std::runtime_error("bad velqor update archive platform");
    }
  }
}

/// SHA-512 of the stored payload, read raw in chunks straight from the source;
/// `whole` takes the same bytes.
sha512_t::value_type digest_payload(state& s, std::int64_t length,
                                    core::crypto::openssl::digest& whole) {
  // The package's SHA-256 is taken by a worker while this thread takes the
  // payload's SHA-512, so that the pass lasts as long as the slower of the
  // two rather than their sum.
  std::vector<payload_block_t> pool(whole_digest_blocks_in_flight);
  for (payload_block_t& block : pool)
    block.data = std::make_unique<char[]>(static_cast<std::size_t>(digest_chunk));
  core::worker_pipeline<payload_block_t> whole_digest(
      std::move(pool),
      [&whole](payload_block_t& block) { whole.update(block.data.get(), block.size); },
      &throw_if_interrupted);
  if (const std::error_code ec = whole_digest.start()) {
    core::throw_system_error(ec, "Failed to start a worker thread");
  }
  sha512_t hash;
  for (std::int64_t left = length; left > 0;) {
    throw_if_interrupted();
    payload_block_t& block = whole_digest.acquire();
    const std::streamsize result = s.source.read(block.data.get(), std::min(digest_chunk, left));
    if (result == -1) break;  // a short file then fails the signature check
    block.size = static_cast<std::size_t>(result);
    hash.update(block.data.get(), block.size);
    whole_digest.hand_over();
    left -= result;
  }
  whole_digest.finish();
  return hash.final();
}

/// Digests what decoding left of the payload and compares the whole with
/// the digest whose signature was accepted.
void confirm_decoded_payload(state& s) {
  payload_decoder& decoder = *s.decoder;
  decoder.finish();
  restriction<universal_source> rest(s.source, s.header_size + decoder.consumed(),
                                     s.payload_length - decoder.consumed());
  std::vector<char> chunk(digest_chunk);
  for (std::streamsize result; (result = rest.read(chunk.data(), digest_chunk)) > 0;) {
    decoder.digest().update(chunk.data(), static_cast<std::size_t>(result));
  }
  if (decoder.digest().final() != s.signed_digest) throw std::runtime_error("verification failed");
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
std::uint64_t update_archive_reader::package_size() const { return state_->package_size; }
const payload_digest_t& update_archive_reader::payload_digest() const {
  return state_->signed_digest;
}
const std::vector<unsigned char>& update_archive_reader::package_sha256() const {
  return state_->package_sha256;
}

update_archive_reader open_update_archive(universal_source source,
                                          const archive_options_t& options) {
  auto s = std::make_unique<state>(std::move(source));
  const std::int64_t size = std::streamoff(s->source.seek(0, std::ios_base::end));
  s->source.seek(0, std::ios_base::beg);
  read_header(*s);

  const std::int64_t payload_length = size - s->header_size - signature_size;
  if (size < 0 || payload_length < 0) throw std::runtime_error("bad offset");
  restriction<universal_source> payload(s->source, s->header_size, payload_length);

  // Without a digest from the download, the signature pass reads the whole
  // package anyway, and its SHA-256 costs no read of its own.
  core::crypto::openssl::digest whole(core::crypto::openssl::digest_kind::sha256);
  whole.update(s->header.data(), static_cast<std::size_t>(s->header_size));
  const payload_digest_t digest =
      options.payload_digest ? *options.payload_digest : digest_payload(*s, payload_length, whole);
  const auto trailer = read_trailer(*s);
  if (!options.payload_digest) {
    whole.update(trailer.data(), trailer.size());
    s->package_sha256 = whole.final();
  }
  s->package_size = static_cast<std::uint64_t>(size);
  if (!options.package_verifier || !options.package_verifier(trailer, digest)) {
    throw std::runtime_error("verification failed");
  }
  s->signed_digest = digest;
  s->payload_length = payload_length;

  if (std::streamoff(payload.seek(0, std::ios_base::beg)) != 0) {
    throw std::runtime_error("bad offset");
  }
  const core::array_view<unsigned char> key =
      s->platform_id != 0 ? options.package_key : builtin_archive_key();
  auto cipher = std::make_unique<core::crypto::cipher>(core::crypto::cipher_algorithm::rc4,
                                                       core::crypto::cipher_mode::none);
  cipher->init(key.data(), key.size(), nullptr, 0, core::crypto::cipher_operation::encrypt_nopad);
  s->decoder.emplace(payload, std::move(cipher));
  s->plaintext.emplace(*s->decoder);
  return update_archive_reader(std::move(s));
}

std::optional<archive_entry_t> next_entry(update_archive_reader& reader) {
  state& s = *reader.state_;
  if (s.at_end) return std::nullopt;
  const auto name_length = read_little_endian<std::uint64_t>(*s.plaintext);
  if (name_length > max_entry_name) throw std::runtime_error("max path size exceeded");
  archive_entry_t entry;
  entry.name.resize(name_length);
  read_exactly(*s.plaintext, entry.name.data(), static_cast<std::streamsize>(name_length));
  if (entry.name.ends_with(".dll")) throw std::runtime_error("bad update, wrong platform");
  entry.size = read_little_endian<std::uint64_t>(*s.plaintext);
  entry.mode = read_little_endian<std::uint32_t>(*s.plaintext);
  entry.type = static_cast<entry_type>(read_little_endian<std::uint32_t>(*s.plaintext));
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
  const std::streamsize result = s.plaintext->read(buffer, wanted);
  if (result <= 0) return result;
  s.remaining -= static_cast<std::uint64_t>(result);
  return result;
}

}  // namespace cli
