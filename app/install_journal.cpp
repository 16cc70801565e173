#include "app/install_journal.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>

#include "core/error_code.h"
#include "core/hex.h"

namespace cli {

namespace fs = core::fs;

namespace {

constexpr std::string_view header = "fennik install journal 1\n";
// A journal lists the run's directories; anything larger is not one.
constexpr std::uint64_t max_journal_size = std::uint64_t{1} << 30;

bool id_less(const fs::unique_id& a, const fs::unique_id& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

char type_letter(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory_file: return 'd';
    case fs::file_type::regular_file: return 'f';
    case fs::file_type::symlink_file: return 'l';
    default: return 'o';
  }
}

// Lossy on purpose for 'o': it comes back as type_unknown, as does a letter that type_letter does
// not write, without failing the line.
fs::file_type type_of_letter(char letter) {
  switch (letter) {
    case 'd': return fs::file_type::directory_file;
    case 'f': return fs::file_type::regular_file;
    case 'l': return fs::file_type::symlink_file;
    default: return fs::file_type::type_unknown;
  }
}

void append_id(std::string& line, const fs::unique_id& id) {
  line += ' ';
  line += std::to_string(id.device);
  line += ' ';
  line += std::to_string(id.inode);
}

/// Splits off the next space-separated word of `rest`.
std::string_view next_word(std::string_view& rest) {
  // At the last word there is no space, so substr takes all of it and `rest` becomes empty; a
  // further call then yields an empty word, which the number and name parsers refuse.
  const std::size_t space = rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return word;
}

bool parse_number(std::string_view word, std::uint64_t& result) {
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), result);
  // The whole word must be digits: "12x" stops at the x and fails, and a number too large for 64
  // bits fails through ec.
  return ec == std::errc() && end == word.data() + word.size() && !word.empty();
}

bool parse_id(std::string_view& rest, fs::unique_id& id) {
  return parse_number(next_word(rest), id.device) && parse_number(next_word(rest), id.inode);
}

bool parse_name(std::string_view hex, std::string& name) {
  if (hex.empty() || !core::parse_lower_hex(hex, name)) return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != "..";
}

bool parse_line(std::string_view line, journal_t& journal) {
  std::string_view rest = line;
  const std::string_view kind = next_word(rest);
  if (kind == "work") return parse_id(rest, journal.work) && rest.empty();
  if (kind == "directory") {
    fs::unique_id id;
    if (!parse_id(rest, id) || !rest.empty()) return false;
    journal.directories.push_back(id);
    return true;
  }
  if (kind == "published") {
    journal_entry_t entry;
    const std::string_view letter = next_word(rest);
    if (letter.size() != 1 || !parse_id(rest, entry.id)) return false;
    entry.type = type_of_letter(letter[0]);
    if (!parse_name(next_word(rest), entry.name) || !rest.empty()) return false;
    journal.published.push_back(std::move(entry));
    return true;
  }
  return false;
}

}  // namespace

void journal_t::sort_directories() { std::sort(directories.begin(), directories.end(), id_less); }

// Gives meaningless answers on an unsorted vector, because the binary search relies on the order
// of id_less.
bool journal_t::made_directory(const fs::unique_id& id) const {
  return std::binary_search(directories.begin(), directories.end(), id, id_less);
}

std::string_view journal_name() { return "journal"; }

std::error_code journal_writer::create(const fs::directory_handle& directory) {
  if (const std::error_code ec = directory.open_file(
          journal_name(), file_, fs::creation_disposition::create_new, fs::fa_write, 0600)) {
    return ec;
  }
  return fs::write_native_file(file_.get(), header.data(), header.size());
}

std::error_code journal_writer::append(const journal_t& lines, bool sync) {
  std::string text;
  if (lines.work.inode != 0) {
    text += "work";
    append_id(text, lines.work);
    text += '\n';
  }
  for (const fs::unique_id& id : lines.directories) {
    text += "directory";
    append_id(text, id);
    text += '\n';
  }
  for (const journal_entry_t& entry : lines.published) {
    text += "published ";
    text += type_letter(entry.type);
    append_id(text, entry.id);
    text += ' ';
    core::append_lower_hex(text, entry.name);
    text += '\n';
  }
  if (const std::error_code ec = fs::write_native_file(file_.get(), text.data(), text.size())) {
    return ec;
  }
  return sync ? fs::sync_file(file_.get()) : std::error_code();
}

std::error_code read_journal(const fs::directory_handle& directory, journal_t& result) {
  core::unique_fd file;
  if (const std::error_code ec = directory.open_file(
          journal_name(), file, fs::creation_disposition::open_existing, fs::fa_read)) {
    // A link, a FIFO or a directory at the name: not a journal of ours.
    if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::invalid_argument ||
        ec == std::errc::is_a_directory) {
      return core::errno_code(EPERM);
    }
    return ec;
  }
  fs::file_status status;
  if (const std::error_code ec = fs::status(file.get(), status)) return ec;
  if (status.uid != fs::effective_user()) return core::errno_code(EPERM);
  // Checked before the size is used for the allocation below.
  if (status.size > max_journal_size) return core::errno_code(EINVAL);
  std::string text(static_cast<std::size_t>(status.size), '\0');
  std::size_t filled = 0;
  // `read` starts at 1 only to enter the loop; short reads continue at `filled`, and a read of 0
  // means the file ended early.
  for (std::size_t read = 1; read != 0 && filled < text.size(); filled += read) {
    if (const std::error_code ec =
            fs::read_native_file(file.get(), text.data() + filled, text.size() - filled, read)) {
      return ec;
    }
  }
  text.resize(filled);
  if (text.compare(0, header.size(), header) != 0) return core::errno_code(EINVAL);
  journal_t journal;
  std::size_t start = header.size();
  // Only text up to a line end is parsed: "directory 5 12" cut to "directory 5 1" would otherwise
  // name a different inode.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (!parse_line(std::string_view(text).substr(start, end - start), journal)) {
      return core::errno_code(EINVAL);
    }
  }
  journal.sort_directories();
  // Assigned last, so `result` is unchanged on every error.
  result = std::move(journal);
  return {};
}

}  // namespace cli
