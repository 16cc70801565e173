// Writing update archives, the packaging side of app/package: the regular
// files and symbolic links of a directory tree, in byte order of their
// names, zstd-compressed, RC4-encrypted and signed with Ed25519 over the
// SHA-512 of the stored payload. Files are streamed, never held whole; the
// same tree and settings always give the same bytes.
//
// Throws std::exception with a message on any failure; the output file is
// then not created (the archive is written beside it and renamed at the end).
#pragma once

#include <string>
#include <vector>

#include "core/crypto/ed25519.h"

namespace pack {

enum class archive_layout { base, platform };

struct pack_options_t {
  std::string source_directory;
  std::string output_path;
  archive_layout layout = archive_layout::base;
  std::vector<unsigned char> rc4_key;
  int compression_level = 3;
};

/// One entry to be written: its name in the archive and where it comes from.
struct source_entry_t {
  std::string name;
  std::string path;
  bool is_link = false;
};

/// The entries of a tree in archive order. Throws for file types an archive
/// cannot hold and for names the installer would refuse.
std::vector<source_entry_t> collect_entries(const std::string& source_directory);

/// Writes the archive of `options.source_directory` to `options.output_path`.
void write_update_archive(const pack_options_t& options,
                          const core::crypto::ed25519_private_key& signing_key);

}  // namespace pack
