/*
 * Reports the running kernel's release, or nothing if uname fails, and the version of the glibc in
 * use.
 */
#include "core/system_info.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

namespace core {

std::optional<std::string> kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

std::string libc_version() { return ::gnu_get_libc_version(); }

}  // namespace core
