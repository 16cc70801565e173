/*
 * Turns a directory tree into one signed archive file. collect_entries lists and checks the tree,
 * then write_archive_file writes a magic, for the platform layout an 8-byte id, the payload and
 * the signature. Payload bytes pass through one chain, from compressor to cipher to
 * digesting_sink, so the digest covers them as stored. The chain has to be closed before the
 * digest is finished and the signature appended. The output goes to a partial file that
 * write_update_archive renames only on success.
 */
#include "archive_writer.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filter/zstd.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "app/package/update_archive.h"
#include "core/crypto/cipher.h"
#include "core/crypto/digest.h"
#include "core/iostreams/file.h"
#include "core/iostreams/symetric_cryptor_filter.h"
#include "core/system_error.h"

namespace pack {
namespace {

namespace stdfs = std::filesystem;
using sha512 = core::crypto::openssl::hash_t<core::crypto::openssl::nid_sha512>;

constexpr std::streamsize copy_chunk = 65536;

/// Writes everything or throws.
void write_all(core::iostreams::file_sink_t& sink, const std::string& path, const char* data,
               std::streamsize count) {
  while (count > 0) {
    const std::streamsize written = sink.write(data, count);
    if (written < 0) core::throw_system_error(sink.error(), path);
    data += written;
    count -= written;
  }
}

/// The end of the payload chain: writes to the archive file and digests
/// what it writes.
class digesting_sink {
 public:
  using char_type = char;
  using category = boost::iostreams::sink_tag;

  // Boost.Iostreams stores copies of the devices pushed onto a chain, so the digest is held by
  // pointer: all copies feed the caller's object, which must outlive the chain.
  digesting_sink(core::iostreams::file_sink_t file, std::string path, sha512& digest)
      : file_(std::move(file)), path_(std::move(path)), digest_(&digest) {}

  std::streamsize write(const char* data, std::streamsize count) {
    digest_->update(data, static_cast<std::size_t>(count));
    write_all(file_, path_, data, count);
    return count;
  }

 private:
  core::iostreams::file_sink_t file_;
  std::string path_;
  sha512* digest_;
};

// Sends the lowest byte first whatever the host's byte order: a 32-bit 0x1a4 goes out as a4 01 00
// 00.
template <class Unsigned>
void put_little_endian(std::ostream& out, Unsigned value) {
  char bytes[sizeof(Unsigned)];
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xff);
    value = static_cast<Unsigned>(value >> 8);
  }
  out.write(bytes, sizeof bytes);
}

// Lays out an entry as name length (8 bytes), name, content size (8), mode (4) and type (4), so a
// name of 5 bytes gives a header of 29 bytes. The caller must follow it with exactly size bytes of
// content.
void put_entry_header(std::ostream& out, const std::string& name, std::uint64_t size,
                      std::uint32_t mode, std::uint32_t type) {
  put_little_endian<std::uint64_t>(out, name.size());
  out.write(name.data(), static_cast<std::streamsize>(name.size()));
  put_little_endian<std::uint64_t>(out, size);
  put_little_endian<std::uint32_t>(out, mode);
  put_little_endian<std::uint32_t>(out, type);
}

void put_link(std::ostream& out, const source_entry_t& entry) {
  const std::string target = stdfs::read_symlink(entry.path).string();
  put_entry_header(out, entry.name, target.size(), 0, cli::symbolic_link);
  out.write(target.data(), static_cast<std::streamsize>(target.size()));
}

void put_file(std::ostream& out, const source_entry_t& entry, std::vector<char>& buffer) {
  const auto mode = static_cast<std::uint32_t>(stdfs::status(entry.path).permissions()) & 07777;
  core::iostreams::file_source_t input(entry.path);
  const std::int64_t size = std::streamoff(input.seek(0, std::ios_base::end));
  if (size < 0) core::throw_system_error(input.error(), entry.path);
  if (std::streamoff(input.seek(0, std::ios_base::beg)) == -1) {
    core::throw_system_error(input.error(), entry.path);
  }
  put_entry_header(out, entry.name, static_cast<std::uint64_t>(size), mode, cli::regular_file);
  // Copies exactly the size announced in the header: 100000 bytes are asked for as 65536 and then
  // 34464 if reads come back full. Bytes added to the file meanwhile are left out, and an early
  // end throws, since the header is already out.
  for (std::int64_t left = size; left > 0;) {
    const std::streamsize got = input.read(buffer.data(), std::min(left, copy_chunk));
    if (got == -1) {
      if (input.error()) core::throw_system_error(input.error(), entry.path);
      throw std::runtime_error(fmt::format("{} shrank while it was packed", entry.path));
    }
    out.write(buffer.data(), got);
    left -= got;
  }
}

std::string partial_path_of(const std::string& output_path) { return output_path + ".partial"; }

void write_archive_file(const pack_options_t& options,
                        const core::crypto::ed25519_private_key& signing_key,
                        const std::vector<source_entry_t>& entries, const std::string& path) {
  core::iostreams::file_sink_t file(path, core::iostreams::om_write | core::iostreams::om_truncate);
  const bool platform = options.layout == archive_layout::platform;
  const std::string_view magic = platform ? cli::platform_archive_magic : cli::base_archive_magic;
  write_all(file, path, magic.data(), static_cast<std::streamsize>(magic.size()));
  if (platform) {
    char id[8];
    for (int i = 0; i < 8; ++i) {
      id[i] = static_cast<char>(cli::accepted_platform_id >> (8 * i) & 0xff);
    }
    write_all(file, path, id, 8);
  }

  auto cipher = std::make_shared<core::crypto::cipher>(core::crypto::cipher_algorithm::rc4,
                                                       core::crypto::cipher_mode::none);
  cipher->init(options.rc4_key.data(), options.rc4_key.size(), nullptr, 0,
               core::crypto::cipher_operation::encrypt_nopad);
  sha512 digest;
  {
    boost::iostreams::filtering_ostream payload;
    // Data meets the filters in the order they are pushed: it is compressed, then encrypted, then
    // digested and stored.
    payload.push(boost::iostreams::zstd_compressor(
        boost::iostreams::zstd_params(static_cast<std::uint32_t>(options.compression_level)),
        copy_chunk));
    payload.push(core::iostreams::symetric_cryptor_filter<core::crypto::rc4>(cipher), copy_chunk);
    payload.push(digesting_sink(file, path, digest), copy_chunk);
    // Failures below (reading a file, writing the archive) must not just set a bit.
    payload.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    std::vector<char> buffer(copy_chunk);
    for (const source_entry_t& entry : entries) {
      if (entry.is_link) {
        put_link(payload, entry);
      } else {
        put_file(payload, entry, buffer);
      }
    }
    // An empty name, which no collected entry has, closes the list; this header is 24 zero bytes.
    put_entry_header(payload, "", 0, 0, 0);
    // Closes the chain, which pushes out what the compressor and buffers still hold. Until then
    // the digest is incomplete, and a signature written to the file would land before the
    // payload's tail.
    payload.reset();
  }
  const auto digest_bytes = digest.final();
  const auto signature = signing_key.sign(digest_bytes);
  write_all(file, path, reinterpret_cast<const char*>(signature.data()), signature.size());
  file.close();
  // Checked after close() so that an error reported there stops the caller from renaming the file.
  if (file.error()) core::throw_system_error(file.error(), path);
}

}  // namespace

std::vector<source_entry_t> collect_entries(const std::string& source_directory) {
  std::vector<source_entry_t> entries;
  const stdfs::path root(source_directory);
  for (const stdfs::directory_entry& item : stdfs::recursive_directory_iterator(root)) {
    // Looks at the link itself, so a link to a directory is kept as a link and not skipped as a
    // directory. Directories get no entry, hence empty ones vanish from the archive.
    const stdfs::file_status status = item.symlink_status();
    if (stdfs::is_directory(status)) continue;
    source_entry_t entry{item.path().lexically_relative(root).generic_string(),
                         item.path().string(), stdfs::is_symlink(status)};
    if (!entry.is_link && !stdfs::is_regular_file(status)) {
      throw std::runtime_error(
          fmt::format("{} is neither a regular file nor a symbolic link", entry.path));
    }
    if (entry.name.size() > cli::max_entry_name) {
      throw std::runtime_error(
          fmt::format("{}: name longer than {} bytes", entry.path, cli::max_entry_name));
    }
    if (entry.name.ends_with(".dll")) {
      throw std::runtime_error(
          fmt::format("{}: names ending in .dll are refused by the installer", entry.path));
    }
    entries.push_back(std::move(entry));
  }
  // Directory iteration order is unspecified; sorting makes it repeatable. Bytes are compared, so
  // a-b comes before a/b.
  std::sort(entries.begin(), entries.end(),
            [](const source_entry_t& a, const source_entry_t& b) { return a.name < b.name; });
  return entries;
}

void write_update_archive(const pack_options_t& options,
                          const core::crypto::ed25519_private_key& signing_key) {
  // Listing comes first, so a tree that is refused fails before a partial file is created.
  const std::vector<source_entry_t> entries = collect_entries(options.source_directory);
  const std::string partial = partial_path_of(options.output_path);
  try {
    write_archive_file(options, signing_key, entries, partial);
    stdfs::rename(partial, options.output_path);
  } catch (...) {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so it does not replace
    // the exception being passed on.
    stdfs::remove(partial, ignored);
    throw;
  }
}

}  // namespace pack
