// Facts about the running process.
#pragma once

namespace core {

/// Whether the effective user id is 0.
bool is_superuser();

}  // namespace core
