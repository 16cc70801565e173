// A Boost.Iostreams filter that runs every byte through a shared cipher,
// for stream ciphers (tag core::crypto::rc4) whose output is exactly as
// long as their input. Reading transforms in place in the caller's buffer;
// writing transforms through a small buffer of its own, which also keeps
// ciphertext that the sink did not take yet.
//
// The creator initialises the cipher (before the first byte passes) and
// may share it with others. A cipher failure terminates the process: with
// a stream cipher it cannot happen.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/operations.hpp>

#include "core/crypto/cipher.h"

namespace core::iostreams {

template <class StreamCipher>
class symetric_cryptor_filter
    : public boost::iostreams::multichar_filter<boost::iostreams::dual_use, char> {
 public:
  explicit symetric_cryptor_filter(std::shared_ptr<crypto::cipher> cipher)
      : cipher_(std::move(cipher)) {}

  /// Reads from `source` and transforms what arrived.
  template <class Source>
  std::streamsize read(Source& source, char* buffer, std::streamsize count) {
    const std::streamsize result = boost::iostreams::read(source, buffer, count);
    if (result > 0) transform(buffer, buffer, result);
    return result;
  }

  /// Transforms and writes to `sink`; returns how many bytes of `data`
  /// reached it. When the sink takes less, the caller resubmits the rest
  /// (the Boost.Iostreams contract): those bytes were already run through
  /// the cipher, so the filter sends its kept ciphertext for them instead
  /// of advancing the keystream a second time.
  template <class Sink>
  std::streamsize write(Sink& sink, const char* data, std::streamsize count) {
    std::streamsize done = 0;
    while (done < count) {
      if (sealed_begin_ == sealed_end_) {
        sealed_begin_ = 0;
        sealed_end_ = std::min<std::streamsize>(count - done, sizeof sealed_);
        transform(sealed_, data + done, sealed_end_);
      }
      const std::streamsize result = boost::iostreams::write(
          sink, sealed_ + sealed_begin_, std::min(sealed_end_ - sealed_begin_, count - done));
      if (result <= 0) break;
      sealed_begin_ += result;
      done += result;
    }
    return done;
  }

 private:
  void transform(char* output, const char* input, std::streamsize count) {
    const auto size = static_cast<std::size_t>(count);
    const auto result = cipher_->update(reinterpret_cast<unsigned char*>(output), size,
                                        reinterpret_cast<const unsigned char*>(input), size);
    if (!result || result->size != size) std::terminate();
  }

  std::shared_ptr<crypto::cipher> cipher_;
  // Ciphertext of bytes the cipher has consumed; [begin, end) has not
  // reached the sink yet.
  char sealed_[4096]{};
  std::streamsize sealed_begin_ = 0;
  std::streamsize sealed_end_ = 0;
};

}  // namespace core::iostreams
