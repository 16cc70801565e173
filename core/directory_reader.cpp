/*
 * Walks a directory by raw getdents64 blocks: next() hands out records from the caller's buffer,
 * refills it once they are used up, and returns null both at the end and on failure, which error()
 * tells apart.
 */
#include "core/directory_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error_code.h"

namespace core::fs {

directory_reader::directory_reader(int directory, char* buffer, std::size_t size)
    : directory_(directory), buffer_(buffer), size_(size) {
  // Rewinding lets a new reader on the same descriptor list everything again; a failure waits here
  // for next().
  if (::lseek(directory_, 0, SEEK_SET) < 0) error_ = last_errno_code();
}

const directory_reader::entry_t* directory_reader::next() {
  if (error_) return nullptr;
  for (;;) {
    if (position_ == filled_) {
      const ssize_t n =
          retry_after_signal(-1, [&] { return ::getdents64(directory_, buffer_, size_); });
      if (n < 0) {
        error_ = last_errno_code();
        return nullptr;
      }
      if (n == 0) return nullptr;
      filled_ = static_cast<std::size_t>(n);
      position_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + position_);
    position_ += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name points into buffer_, so the next refill overwrites it.
    entry_.name = name;
    // DTTOIF turns a d_type into the file-type bits of a mode; DT_UNKNOWN
    // becomes 0, which reads as type_unknown.
    entry_.type = detail::type_from_mode(static_cast<unsigned>(DTTOIF(entry->d_type)));
    return &entry_;
  }
}

}  // namespace core::fs
