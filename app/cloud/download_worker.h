// Hashing and writing a download on a second thread: the transfer (and its
// TLS) stays on the calling thread, which gathers the blocks it receives
// into a few buffers of the gather size; each full buffer goes through the
// worker pipeline (core/worker_pipeline.h) to the worker, which passes it
// to the download_sink (digest, then write) and sends it back. Memory stays
// at those buffers, whatever the size of the package. Where the sink writes
// past the page cache, the buffers are aligned as it needs and a transfer
// that starts at an unaligned place in the file fills a short first buffer
// up to the next aligned offset, so that every later one is written whole
// and directly.
//
// An interruption while waiting for a free buffer ends the transfer, but
// every buffer gathered still reaches the sink: the file keeps whatever
// arrived. append() and finish() are called on the thread that created the
// worker and throw the first failure: write_failure_message() once the
// sink failed, interrupted_error. The sink may be used again only after
// finish() or the destructor.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/cloud/download_sink.h"
#include "core/buffer_region.h"
#include "core/worker_pipeline.h"

namespace cli::cloud {

/// "downloader failed to write to local file {target}": the failure of a
/// download whose file could not be written.
std::string write_failure_message(std::string_view target);

/// Whether the file's data starts on its way to the storage during the
/// transfer.
enum class writeback {
  at_end,  ///< left to the system (or the destination's final sync)
  early,   ///< started every few MiB
};

class download_worker {
 public:
  /// Buffers in flight: one being filled, one being hashed and written,
  /// one waiting between them.
  static constexpr std::size_t default_buffers = 3;
  /// What the sink digests and writes at once: small enough that the
  /// write copies from the cache that the digest just filled.
  static constexpr std::size_t write_slice = 64 * 1024;

  /// Sees each block once the sink took it, on the worker thread.
  using content_observer = std::function<void(const char* data, std::size_t size)>;

  /// Starts the worker writing into `sink`, whose file messages name
  /// `target`; `observer` (if any) sees what the sink took. Throws
  /// std::system_error when the thread cannot be started.
  download_worker(download_sink& sink, std::string target, writeback when = writeback::at_end,
                  std::size_t gather_size = download_sink::default_gather_size,
                  std::size_t buffers = default_buffers, content_observer observer = nullptr);
  download_worker(const download_worker&) = delete;
  download_worker& operator=(const download_worker&) = delete;

  /// Copies a block of the transfer into the buffers, handing each full
  /// one to the worker. Throws the first failure (see above).
  void append(const char* data, std::size_t size);

  /// Hands over what is gathered and waits until the sink has taken
  /// everything (also after an interruption), then joins the worker.
  /// Throws the first failure, also when append() threw it before.
  void finish();

 private:
  struct block_t {
    char* data = nullptr;  ///< gather size bytes of region_
    std::size_t size = 0;
  };

  /// The size of the first buffer of this transfer: up to the next offset
  /// at which the sink writes directly, or a whole one.
  [[nodiscard]] std::size_t first_block_size() const;

  /// On the worker: hands a block to the sink and the observer a slice at
  /// a time.
  void consume(block_t& block);

  download_sink& sink_;
  std::string target_;
  writeback writeback_;
  std::size_t gather_size_;
  content_observer observer_;
  std::size_t unsynced_ = 0;  ///< on the worker
  /// The size of the buffer being filled; none before the first append.
  std::size_t block_limit_ = 0;
  /// The buffers, side by side; outlives the worker thread.
  core::buffer_region region_;
  core::worker_pipeline<block_t> pipeline_;
};

}  // namespace cli::cloud
