/*
 * Encodes an installation record as JSON lines, reads it back with checks, and copies it with some
 * entries changed. Writing gathers lines in a buffer that goes to the file in large pieces, so a
 * caller must end with flush(). Reading takes one line at a time from a fixed buffer and decodes
 * it; a `damage` thrown on the way gets the file name and line number from the reader. Encoders
 * and decoders must change together, since a member the decoder expects is damage when absent.
 */
#include "app/installation_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/fs.h"
#include "core/hex.h"
#include "core/system_error.h"
#include "core/utf8.h"

namespace cli {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view record_tag = "fennik installation record";
// Far above any real line (a path is at most PATH_MAX bytes, twice that in
// hex), and small enough that a damaged record cannot make a reader grow.
constexpr std::size_t max_line_size = 64 * 1024;
// Writes go out in pieces of this size; the record of a large package is
// many megabytes and must not sit in memory.
constexpr std::size_t write_buffer_size = 64 * 1024;

// parse_type compares against these names too, so a renamed type stays readable by the program
// that wrote it but not by others.
std::string_view type_name(record_entry_type type) {
  switch (type) {
    case record_entry_type::file: return "file";
    case record_entry_type::directory: return "directory";
    case record_entry_type::symlink: return "symlink";
  }
  return "file";
}

/// Appends `text` as a JSON string, escaped as nlohmann::json's dump()
/// escapes it: an entry line costs no allocation of its own, and reads back
/// as any JSON reader would.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Names rarely hold a character to escape: what lies between those goes
  // in one piece.
  const auto needs_escape = [](char c) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character (0x80 and up) are negative;
    // without the cast they would count as below 0x20 and be escaped.
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  };
  for (auto plain = text.begin(); plain != text.end();) {
    const auto special = std::find_if(plain, text.end(), needs_escape);
    out.append(plain, special);
    if (special == text.end()) break;
    plain = special + 1;
    const char c = *special;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += "\\u00"; core::append_lower_hex(out, std::string_view(&c, 1));
    }
  }
  out += '"';
}

void append_number(std::string& out, std::uint64_t number) {
  const fmt::format_int text(number);
  out.append(text.data(), text.size());
}

/// `,"key":` and `bytes` as a JSON string, or `,"key_hex":` and their hex
/// when they are not UTF-8.
void append_bytes(std::string& out, std::string_view key, std::string_view bytes) {
  // `key` brings its opening quote and what precedes it but no closing quote, so that "_hex" can
  // still be added.
  out += key;
  if (core::is_valid_utf8(bytes)) {
    out += "\":";
    append_json_string(out, bytes);
  } else {
    out += "_hex\":\"";
    core::append_lower_hex(out, bytes);
    out += '"';
  }
}

/// What is wrong with one line; the reader adds the file and line number.
class damage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw damage(fmt::format("\"{}\" is missing", key));
  return *found;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  if (!value.is_string()) throw damage(fmt::format("\"{}\" is not a text", key));
  return value.get<std::string>();
}

// Only an explicit null means no value; an absent key is damage here too.
std::optional<std::string> optional_text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw damage(fmt::format("\"{}\" is not a text", key));
  return value.get<std::string>();
}

std::uint64_t number_member(const nlohmann::json& object, const char* key, std::uint64_t limit) {
  const nlohmann::json& value = member(object, key);
  // The type test refuses -1 and 1.5, and also a number beyond 64 bits, which nlohmann::json
  // parses as floating point. `limit` lets decode_entry narrow uid and gid without loss.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > limit) {
    throw damage(fmt::format("\"{}\" is not a number in range", key));
  }
  return value.get<std::uint64_t>();
}

/// `key` as text or `key`_hex as hex; exactly one of them.
std::string bytes_member(const nlohmann::json& object, const char* key) {
  const std::string hex_key = std::string(key) + "_hex";
  const bool as_text = object.contains(key);
  // Equal answers mean both keys or neither; with both, the two could disagree.
  if (as_text == object.contains(hex_key)) {
    throw damage(fmt::format("it needs exactly one of \"{}\" and \"{}\"", key, hex_key));
  }
  if (as_text) return text_member(object, key);
  std::string bytes;
  if (!core::parse_lower_hex(text_member(object, hex_key.c_str()), bytes)) {
    throw damage(fmt::format("\"{}\" is not hexadecimal", hex_key));
  }
  return bytes;
}

nlohmann::json parse_object(std::string_view line) {
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object, so
  // it ends in the same `damage` as a bare array or number.
  nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (!object.is_object()) throw damage("it is not a JSON object");
  return object;
}

/// Those who read the record open its paths below the location: a path
/// that could leave it, or name the location itself, is damage.
void check_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' ||
      path.find('\0') != std::string_view::npos) {
    throw damage("the path is not relative");
  }
  std::size_t begin = 0;
  // "bin/velqor" gives "bin" (0 to 3) and "velqor" (4 to 10); then begin is 11, past the size of
  // 10, and the loop ends. The empty component of "a//b" is caught only here.
  while (begin <= path.size()) {
    // The last component has no '/' after it and find() gives npos; without min(), end + 1 would
    // wrap to 0 and the loop would start over.
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view component = path.substr(begin, end - begin);
    if (component.empty() || component == "." || component == "..") {
      throw damage("the path is not relative");
    }
    begin = end + 1;
  }
}

record_entry_type parse_type(std::string_view name) {
  for (const auto type :
       {record_entry_type::file, record_entry_type::directory, record_entry_type::symlink}) {
    if (name == type_name(type)) return type;
  }
  throw damage(fmt::format("the type \"{}\" is not known", name));
}

// Four digits from 0 to 7 cannot exceed 07777, so the result needs no range check. "0755" runs
// through 0, 7, 61 and 493, which is 0755 in octal.
std::uint32_t parse_mode(std::string_view text) {
  std::uint32_t mode = 0;
  if (text.size() != 4) throw damage("the mode is not 4 octal digits");
  for (const char c : text) {
    if (c < '0' || c > '7') throw damage("the mode is not 4 octal digits");
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return mode;
}

record_header_t decode_header(std::string_view line) {
  const nlohmann::json object = parse_object(line);
  const auto tag = object.find("record");
  if (tag == object.end() || !tag->is_string() || tag->get<std::string>() != record_tag) {
    throw damage("it is no installation record");
  }
  const nlohmann::json& format = member(object, "format");
  // Tested before the remaining members, so that a record of another format is refused for its
  // format and not for a member it lacks.
  if (format != record_format_version) {
    throw damage(fmt::format("its format {} is not {}", format.dump(), record_format_version));
  }
  record_header_t header;
  header.version = optional_text_member(object, "version");
  header.stream = optional_text_member(object, "stream");
  header.package_size = number_member(object, "package_size", UINT64_MAX);
  header.package_sha256 = text_member(object, "package_sha256");
  if (!core::is_lower_hex(header.package_sha256, 64))
    throw damage("\"package_sha256\" is no SHA-256");
  header.payload_sha512 = text_member(object, "payload_sha512");
  if (!core::is_lower_hex(header.payload_sha512, 128))
    throw damage("\"payload_sha512\" is no SHA-512");
  header.installed_at = text_member(object, "installed_at");
  header.fennik_version = text_member(object, "fennik");
  return header;
}

// Fills `entry` in place, as amend_record reuses one object for the whole record. When a check
// throws, some members are already overwritten.
void decode_entry(std::string_view line, record_entry_t& entry) {
  const nlohmann::json object = parse_object(line);
  entry.path = bytes_member(object, "path");
  check_path(entry.path);
  entry.type = parse_type(text_member(object, "type"));
  entry.mode = parse_mode(text_member(object, "mode"));
  entry.uid = static_cast<std::uint32_t>(number_member(object, "uid", UINT32_MAX));
  entry.gid = static_cast<std::uint32_t>(number_member(object, "gid", UINT32_MAX));
  entry.size = number_member(object, "size", UINT64_MAX);
  // Not every type sets these two: without clearing, a directory read after a link would keep the
  // link's target.
  entry.target.clear();
  entry.xxh3_128.clear();
  switch (entry.type) {
    case record_entry_type::file:
      entry.xxh3_128 = text_member(object, "xxh3_128");
      if (!core::is_lower_hex(entry.xxh3_128, 32))
        throw damage("\"xxh3_128\" is no XXH3-128 digest");
      break;
    case record_entry_type::symlink:
      entry.target = bytes_member(object, "target");
      // The size of a link is the length of its target in bytes: "../lib" needs size 6.
      if (entry.target.empty() || entry.target.find('\0') != std::string::npos ||
          entry.size != entry.target.size()) {
        throw damage("the link target does not match its size");
      }
      break;
    case record_entry_type::directory:
      if (entry.size != 0) throw damage("a directory has a size");
      break;
  }
}

}  // namespace

// The digest is copied unescaped, so it must already be hex digits; decode_entry accepts exactly
// 32 of them for a file.
void append_record_entry(std::string& out, const record_entry_t& entry) {
  append_bytes(out, "{\"path", entry.path);
  out += ",\"type\":\"";
  out += type_name(entry.type);
  out += "\",\"mode\":\"";
  const std::uint32_t mode = entry.mode & 07777;
  // Takes three bits at a time from the top: 0755 gives 0, 7, 5, 5 at shifts 9, 6, 3, 0. The shift
  // must be signed, as the loop ends at -3.
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  out += "\",\"uid\":";
  append_number(out, entry.uid);
  out += ",\"gid\":";
  append_number(out, entry.gid);
  out += ",\"size\":";
  append_number(out, entry.size);
  if (entry.type == record_entry_type::symlink) append_bytes(out, ",\"target", entry.target);
  if (entry.type == record_entry_type::file) {
    out += ",\"xxh3_128\":\"";
    out += entry.xxh3_128;
    out += '"';
  }
  out += '}';
}

std::string_view record_file_name() { return "record.jsonl"; }

// ordered_json keeps the members in the order set here, where plain json would sort them. dump()
// throws on text that is not UTF-8, and the header has no hex form to fall back on.
std::string encode_record_header(const record_header_t& header) {
  ordered_json object;
  object["record"] = record_tag;
  object["format"] = record_format_version;
  object["version"] = header.version ? ordered_json(*header.version) : ordered_json(nullptr);
  object["stream"] = header.stream ? ordered_json(*header.stream) : ordered_json(nullptr);
  object["package_size"] = header.package_size;
  object["package_sha256"] = header.package_sha256;
  object["payload_sha512"] = header.payload_sha512;
  object["installed_at"] = header.installed_at;
  object["fennik"] = header.fennik_version;
  return object.dump();
}

std::string encode_record_entry(const record_entry_t& entry) {
  std::string line;
  append_record_entry(line, entry);
  return line;
}

record_writer::record_writer(core::unique_fd file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {
  // A flush follows once 64 KiB are reached, so a new line finds less than that in the buffer;
  // with room for one longest line on top, adding it does not reallocate.
  buffer_.reserve(write_buffer_size + max_line_size);
}

void record_writer::write(const record_header_t& header) { append(encode_record_header(header)); }

void record_writer::write(const record_entry_t& entry) {
  append_record_entry(buffer_, entry);
  buffer_ += '\n';
  if (buffer_.size() >= write_buffer_size) flush();
}

void record_writer::append(std::string_view line) {
  buffer_ += line;
  buffer_ += '\n';
  if (buffer_.size() >= write_buffer_size) flush();
}

// Needed after the last line: the class declares no destructor that would do it, and lines below
// the threshold stay in memory until then.
void record_writer::flush() {
  if (buffer_.empty()) return;
  if (const std::error_code ec =
          core::fs::write_native_file(file_.get(), buffer_.data(), buffer_.size())) {
    core::throw_system_error(ec, "Failed to write file " + name_);
  }
  buffer_.clear();
}

record_reader::record_reader(core::unique_fd file, std::string name)
    : file_(std::move(file)),
      name_(std::move(name)),
      buffer_(std::make_unique<char[]>(max_line_size)) {
  std::string line;
  if (!next_line(line)) {
    throw std::runtime_error(
        fmt::format("Installation record {} is damaged at line 1: it is empty", name_));
  }
  try {
    header_ = decode_header(line);
  } catch (const damage& what) {
    throw std::runtime_error(
        fmt::format("Installation record {} is damaged at line 1: {}", name_, what.what()));
  }
}

// next_line throws complete messages of its own and stays outside the try. It has already counted
// the line it returned, so `line_number_` is right for what decode_entry finds.
bool record_reader::next(record_entry_t& entry) {
  std::string line;
  if (!next_line(line)) return false;
  try {
    decode_entry(line, entry);
  } catch (const damage& what) {
    throw std::runtime_error(fmt::format("Installation record {} is damaged at line {}: {}", name_,
                                         line_number_, what.what()));
  }
  return true;
}

// Unread bytes lie from `begin_` to `end_`. Each round looks for a newline among them; without one
// it moves them to the front, reads more behind them and looks again. A line must fit the buffer
// with its newline, so the longest has 65535 bytes.
bool record_reader::next_line(std::string& line) {
  for (;;) {
    const char* begin = buffer_.get() + begin_;
    if (const void* newline = std::memchr(begin, '\n', end_ - begin_)) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - begin);
      line.assign(begin, length);
      begin_ += length + 1;
      ++line_number_;
      return true;
    }
    // Nothing left over is a clean end; leftover bytes are a last line without its newline. That
    // line is not counted yet, hence the + 1.
    if (at_end_) {
      if (begin_ == end_) return false;
      throw std::runtime_error(fmt::format("Installation record {} is damaged at line {}: {}",
                                           name_, line_number_ + 1, "it is cut short"));
    }
    // With `begin_` 65000 and `end_` 65536, the 536 bytes left move to the front and 65000 become
    // free. The ranges can overlap, which memcpy does not allow.
    std::memmove(buffer_.get(), begin, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // Must come before the read: a full buffer would ask for zero bytes, and getting none would
    // pass for the end of the file.
    if (end_ == max_line_size) {
      throw std::runtime_error(fmt::format("Installation record {} is damaged at line {}: {}",
                                           name_, line_number_ + 1, "the line is too long"));
    }
    std::size_t bytes_read = 0;
    if (const std::error_code ec = core::fs::read_native_file(file_.get(), buffer_.get() + end_,
                                                              max_line_size - end_, bytes_read)) {
      core::throw_system_error(ec, "Failed to read file " + name_);
    }
    end_ += bytes_read;
    at_end_ = bytes_read == 0;
  }
}

// Folds the amendments into one state per file, then copies the entries in their order in a single
// pass. Lines may still be in the buffer of `to` on return, so the caller has to flush it.
void amend_record(record_reader& from, record_writer& to, const core::fs::directory_handle& tree,
                  const std::vector<record_amendment_t>& amendments) {
  using key_t = std::pair<std::uint64_t, std::uint64_t>;
  // An inode number is unique only within its device, so the key needs both. Hard links share a
  // key, and so each recorded path of such a file gets the same final state.
  std::map<key_t, record_amendment_t> final_states;
  for (const record_amendment_t& amendment : amendments) {
    record_amendment_t& state = final_states[{amendment.id.device, amendment.id.inode}];
    // Mode and content merge separately: a mode of 04755 followed by a rewrite without a mode
    // leaves both in force, while a second mode replaces the first.
    if (amendment.mode) state.mode = amendment.mode;
    if (amendment.rewritten) {
      state.rewritten = true;
      state.size = amendment.size;
      state.xxh3_128 = amendment.xxh3_128;
    }
  }
  to.write(from.header());
  record_entry_t entry;
  while (from.next(entry)) {
    if (entry.type == record_entry_type::file && !final_states.empty()) {
      core::fs::file_status status;
      // The record holds no identities, so they come from the tree, which must already have each
      // file at its recorded path; a missing one ends the copy with an error.
      if (const std::error_code ec = tree.status(entry.path, status)) {
        core::throw_system_error(ec, "Failed to read file " + entry.path);
      }
      const auto found = final_states.find({status.device, status.inode});
      if (found != final_states.end()) {
        if (found->second.mode) entry.mode = *found->second.mode;
        if (found->second.rewritten) {
          entry.size = found->second.size;
          entry.xxh3_128 = found->second.xxh3_128;
        }
      }
    }
    to.write(entry);
  }
}

}  // namespace cli
