/*
 * Turns an environment variable into a sync mode by exact text comparison, so "01" or "true"
 * throws instead of being guessed at.
 */
#include "app/sync_setting.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace cli {

sync_mode sync_mode_from_environment() {
  const char* value = std::getenv("FENNIK_SYNC");
  const std::string_view text = value != nullptr ? value : "";
  if (text.empty() || text == "1") return sync_mode::sync;
  if (text == "0") return sync_mode::skip;
  throw std::runtime_error("The value of FENNIK_SYNC is neither 0 nor 1");
}

}  // namespace cli
