#include "core/entry_inspection.h"

#include <limits.h>
#include <unistd.h>

#include "core/error_code.h"
#include "core/small_vector.h"

namespace core::fs {

std::error_code read_link(const directory_handle& directory, const twine& name,
                          std::string& target) {
  small_vector<char, 128> name_buffer;
  const char* text = name.to_null_terminated(name_buffer).data();
  // Linux keeps a link's content below PATH_MAX bytes; one byte more tells
  // a content that was cut.
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlinkat(directory.descriptor(), text, buffer, sizeof buffer);
  if (length < 0) return last_errno_code();
  if (static_cast<std::size_t>(length) == sizeof buffer) return errno_code(ENAMETOOLONG);
  target.assign(buffer, static_cast<std::size_t>(length));
  return {};
}

}  // namespace core::fs
