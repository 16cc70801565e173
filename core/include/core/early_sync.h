// Syncs a file system on a worker thread while the caller goes on writing
// to it, so that the caller's own sync at the end finds little left to do.
//
// The caller reports the bytes it wrote (written()); once `step` bytes
// gathered, it asks the worker for a sync of the whole file system of the
// descriptor given (syncfs), unless the one asked for before is still
// running: the caller never waits for a sync in written(). An early sync
// replaces none of the caller's own: what was written after it began is
// not covered, and only the caller's last sync says that all is stored.
//
// A failed early sync fails the caller too (written() or finish() returns
// its error): a write error is reported once per descriptor, so the next
// sync may not see it again. Errors follow core/error_code.h; only the
// interruption check's exception passes through written() and finish().
//
// One worker, a core::worker_pipeline (signals blocked in it); finish()
// and the destructor wait for a sync under way and join it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>

#include "core/worker_pipeline.h"

namespace core::fs {

class early_sync {
 public:
  /// Syncs the file system of `fd` (not owned; open until finish() or the
  /// destructor) every `step` bytes written; `check` runs while the caller
  /// waits and throws to interrupt it. No thread runs before start().
  early_sync(int fd, std::uint64_t step, std::function<void()> check);
  early_sync(const early_sync&) = delete;
  early_sync& operator=(const early_sync&) = delete;

  /// Starts the worker; an error when the thread cannot start.
  [[nodiscard]] std::error_code start();

  /// `bytes` more were written; may hand the worker a sync. The error of
  /// an early sync that failed, once it is known.
  [[nodiscard]] std::error_code written(std::uint64_t bytes);

  /// Waits for the sync under way and joins the worker; the error of any
  /// early sync that failed.
  [[nodiscard]] std::error_code finish();

 private:
  struct request_t {
    std::error_code result;
  };

  /// Takes the request back from the worker, waiting if it is still away.
  [[nodiscard]] std::error_code take_back();

  int fd_;
  std::uint64_t step_;
  std::uint64_t unsynced_ = 0;
  bool away_ = false;                 ///< the request is with the worker
  std::atomic<bool> syncing_{false};  ///< cleared by the worker once it synced
  worker_pipeline<request_t> pipeline_;
};

}  // namespace core::fs
