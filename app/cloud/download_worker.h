// Hashing and writing a download on a second thread: the transfer (and its
// TLS) stays on the calling thread, which gathers the blocks it receives
// into a few buffers of the gather size; each full buffer travels through a
// bounded queue to a worker thread that passes it to the download_sink
// (digest, then write) and sends it back. Memory stays at those buffers,
// whatever the size of the package.
//
// append() and finish() are called on the thread that created the worker.
// Neither throws: a failure of the sink makes them return false, and the
// worker stops at once. The destructor stops and joins the worker; the sink
// may be used again only after finish() or the destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "app/cloud/download_sink.h"
#include "core/bounded_queue.h"
#include "core/worker_thread.h"

namespace cli::cloud {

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

  /// Starts the worker; with `early_writeback` it has the sink start
  /// writing back to the storage every few MiB, and `observer` (if any)
  /// sees what the sink took. Throws std::system_error when the thread
  /// cannot be started.
  explicit download_worker(download_sink& sink, bool early_writeback = false,
                           std::size_t gather_size = download_sink::default_gather_size,
                           std::size_t buffers = default_buffers,
                           content_observer observer = nullptr);
  ~download_worker();
  download_worker(const download_worker&) = delete;
  download_worker& operator=(const download_worker&) = delete;

  /// Copies a block of the transfer into the buffers, handing each full
  /// one to the worker. False once the sink failed, and when an
  /// interrupting signal arrived while waiting for a free buffer.
  bool append(const char* data, std::size_t size);

  /// Hands over what is gathered and waits until the sink has taken
  /// everything (also after an interrupting signal: the file keeps what
  /// arrived), then joins the worker. False when the sink failed.
  bool finish();

 private:
  struct block_t {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  /// Hands a block to the sink and the observer a slice at a time.
  bool consume(const char* data, std::size_t size);
  bool take_free_block();
  bool hand_over();
  void stop();
  void run();

  download_sink& sink_;
  bool early_writeback_;
  std::size_t gather_size_;
  content_observer observer_;
  core::bounded_queue<block_t> filled_;
  core::bounded_queue<block_t> free_;
  block_t current_;
  std::atomic<bool> failed_ = false;
  core::worker_thread thread_;
};

}  // namespace cli::cloud
