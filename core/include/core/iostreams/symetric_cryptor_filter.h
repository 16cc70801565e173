// A Boost.Iostreams filter that runs every byte through a shared cipher,
// for stream ciphers (tag core::crypto::rc4) whose output is exactly as
// long as their input. Reading transforms in place in the caller's buffer;
// writing transforms through a small buffer of its own.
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

  /// Transforms and writes everything to `sink`; returns `count`.
  template <class Sink>
  std::streamsize write(Sink& sink, const char* data, std::streamsize count) {
    char buffer[4096];
    for (std::streamsize done = 0; done < count;) {
      const std::streamsize piece = std::min<std::streamsize>(count - done, sizeof buffer);
      transform(buffer, data + done, piece);
      for (std::streamsize written = 0; written < piece;) {
        const std::streamsize result =
            boost::iostreams::write(sink, buffer + written, piece - written);
        if (result <= 0) return done;
        written += result;
      }
      done += piece;
    }
    return count;
  }

 private:
  void transform(char* output, const char* input, std::streamsize count) {
    const auto size = static_cast<std::size_t>(count);
    const auto result =
        cipher_->update(reinterpret_cast<unsigned char*>(output), size,
                        reinterpret_cast<const unsigned char*>(input), size);
    if (result.error || result.size != size) std::terminate();
  }

  std::shared_ptr<crypto::cipher> cipher_;
};

}  // namespace core::iostreams
