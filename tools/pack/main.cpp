// fennik-pack: the vendor's side of update archives. Builds a signed
// archive from a directory tree; see --help.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include "app/package/openssl_providers.h"
#include "app/package/package_keys.h"
#include "archive_writer.h"
#include "core/iostreams/file.h"
#include "core/program_options.h"

namespace {

namespace po = boost::program_options;

constexpr const char* usage =
    "Usage: fennik-pack [options] --signing-key PEM SOURCE_DIRECTORY OUTPUT_FILE\n"
    "Builds a signed update archive of the regular files and symbolic links\n"
    "below SOURCE_DIRECTORY (names relative to it, modes kept).\n\n";

// Defaults stand for options left out, since only options that were given are assigned. An absent
// rc4_key_hex means the key is chosen by the layout, and an empty path means the argument is
// missing.
struct arguments_t {
  std::string source_directory;
  std::string output_path;
  std::string signing_key_path;
  std::string layout = "base";
  std::optional<std::string> rc4_key_hex;
  int level = 3;
  bool print_public_key = false;
};

std::string read_text_file(const std::string& path) {
  core::iostreams::file_source_t file(path);
  std::string text;
  char buffer[4096];
  for (std::streamsize n; (n = file.read(buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The loop ends both at the end of the file and on a failed read, so only error() tells a
  // cut-off text from a whole one.
  if (file.error()) throw std::system_error(file.error(), path);
  return text;
}

std::vector<unsigned char> bytes_of_hex(const std::string& hex) {
  // std::stoul would accept a sign or a space, as in +f, so the digits are checked before any pair
  // is converted. For example, 0aFF gives the bytes 10 and 255.
  if (hex.empty() || hex.size() % 2 != 0 ||
      hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw std::runtime_error("--rc4-key takes an even number of hex digits");
  }
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A key given on the command line wins over the layout's default. The result holds its own copy of
// the key bytes in either case.
std::vector<unsigned char> rc4_key_of(const arguments_t& arguments, pack::archive_layout layout) {
  if (arguments.rc4_key_hex) return bytes_of_hex(*arguments.rc4_key_hex);
  const core::array_view<unsigned char> key =
      layout == pack::archive_layout::platform ? cli::package_key() : cli::builtin_archive_key();
  return {key.begin(), key.end()};
}

pack::archive_layout layout_of(const std::string& name) {
  if (name == "base") return pack::archive_layout::base;
  if (name == "platform") return pack::archive_layout::platform;
  throw std::runtime_error(fmt::format("unknown layout '{}' (base or platform)", name));
}

int run(const arguments_t& arguments) {
  // Declared ahead of the key so that it is destroyed after it and stays alive through signing.
  const cli::openssl_providers providers;
  const core::crypto::ed25519_private_key key(read_text_file(arguments.signing_key_path));
  // Returns before the level and layout are looked at, so neither can make this mode fail.
  if (arguments.print_public_key) {
    // Two digits per byte keep leading zeros: 5 prints as 05.
    for (unsigned char byte : key.public_key()) fmt::print("{:02x}", byte);
    fmt::print("\n");
    return 0;
  }
  if (arguments.level < 1 || arguments.level > 19) {
    throw std::runtime_error("--level takes a zstd level from 1 to 19");
  }
  pack::pack_options_t options;
  options.source_directory = arguments.source_directory;
  options.output_path = arguments.output_path;
  options.layout = layout_of(arguments.layout);
  // The default key depends on the layout, so options.layout has to be set first.
  options.rc4_key = rc4_key_of(arguments, options.layout);
  options.compression_level = arguments.level;
  pack::write_update_archive(options, key);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  arguments_t arguments;
  core::program_options::options_description table("Options", 80);
  table.add_options()("help,h", "Print this help and exit.")(
      "signing-key", po::value(&arguments.signing_key_path)->value_name("PEM"),
      "Ed25519 private key (PEM, as made by `openssl genpkey -algorithm ed25519`) "
      "that signs the archive. Required.")("layout",
                                           po::value(&arguments.layout)->value_name("NAME"),
                                           "Archive layout: base (default) or platform.")(
      "rc4-key", po::value<std::string>()->value_name("HEX"),
      "RC4 key in hex. Default: the built-in archive key for the base layout, "
      "the package key for the platform layout.")(
      "level", po::value(&arguments.level)->value_name("N"), "zstd level, 1 to 19 (default 3).")(
      "print-public-key", "Print the raw public key of --signing-key as 64 hex digits and exit.");
  // Kept out of table so that the help text does not list them; they give the positional arguments
  // names to be stored under.
  po::options_description operands;
  operands.add_options()("source-directory", po::value(&arguments.source_directory))(
      "output-file", po::value(&arguments.output_path));
  po::options_description all;
  all.add(table.parser_description()).add(operands);
  po::positional_options_description positional;
  // Each name takes one positional argument, so a third one makes the parser throw.
  positional.add("source-directory", 1).add("output-file", 1);
  try {
    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(),
              values);
    // Answered before notify and the checks below, so --help works without a key or operands.
    if (values.count("help") != 0) {
      fmt::print("{}{}", usage, table);
      return 0;
    }
    // Copies parsed values into the bound fields of arguments, which keep their defaults until
    // here; the checks below depend on it. The rc4-key option has no bound field and is fetched by
    // hand.
    po::notify(values);
    if (values.count("rc4-key") != 0) arguments.rc4_key_hex = values["rc4-key"].as<std::string>();
    arguments.print_public_key = values.count("print-public-key") != 0;
    if (arguments.signing_key_path.empty()) throw std::runtime_error("--signing-key is required");
    // Printing the public key needs neither operand.
    if (!arguments.print_public_key &&
        (arguments.source_directory.empty() || arguments.output_path.empty())) {
      throw std::runtime_error("expected SOURCE_DIRECTORY and OUTPUT_FILE (see --help)");
    }
    return run(arguments);
  } catch (const std::exception& e) {
    // Parser errors land here too, since they derive from std::exception.
    fmt::print(stderr, "Fatal error: {}\n", e.what());
    return 1;
  }
}
