// The failures that reading or unpacking a damaged package may raise; the
// archive targets treat any other exception as a finding.
#pragma once

#include <cstdlib>
#include <exception>
#include <ios>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/crypto/cipher.h"

namespace fuzz_support {

inline bool is_archive_message(std::string_view message) {
  return message == "bad velqor update archive format" ||
         message == "bad velqor update archive platform" || message == "bad offset" ||
         message == "max path size exceeded" || message == "bad update, wrong platform";
}

/// Runs `read`; any exception but the reader's documented ones aborts.
/// With `unpacking`, file-system failures and refused entry names count as
/// documented too.
template <class Function>
void expect_only_archive_failures(Function&& read, bool unpacking = false) {
  try {
    read();
  } catch (const std::ios_base::failure&) {
    // "bad read", the decompressor's errors, a failed write.
  } catch (const core::crypto::cipher_error&) {
  } catch (const std::system_error&) {
    if (!unpacking) std::abort();
  } catch (const std::runtime_error& e) {
    const std::string_view message = e.what();
    const bool refused =
        unpacking && message.starts_with("Refusing archive entry outside the destination: ");
    if (!refused && !is_archive_message(message)) std::abort();
  }
}

}  // namespace fuzz_support
