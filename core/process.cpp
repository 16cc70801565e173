#include "core/process.h"

#include <unistd.h>

namespace core {

bool is_superuser() { return ::geteuid() == 0; }

}  // namespace core
