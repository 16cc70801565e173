/*
 * Counts written bytes and, once step_ is reached, hands the pipeline's single request to a worker
 * that syncs the file system. The result comes back through the written() that starts the next
 * sync, or through finish().
 */
#include "core/early_sync.h"

#include <utility>
#include <vector>

#include "core/fs.h"

namespace core::fs {

early_sync::early_sync(int fd, std::uint64_t step, std::function<void()> check)
    : fd_(fd),
      step_(step),
      pipeline_(
          std::vector<request_t>(1),
          [this](request_t& request) {
            request.result = sync_file_system(fd_);
            syncing_.store(false, std::memory_order_release);
          },
          std::move(check)) {}

std::error_code early_sync::start() { return pipeline_.start(); }

std::error_code early_sync::written(std::uint64_t bytes) {
  // Bytes keep adding up while a sync runs.
  unsynced_ += bytes;
  if (unsynced_ < step_ || syncing_.load(std::memory_order_acquire)) return {};
  // The worker is done with the request, or about to hand it back: taking
  // it waits no longer than that.
  if (const std::error_code ec = take_back()) return ec;
  unsynced_ = 0;
  // Set before the hand-over: stored after it, this could overwrite the worker's false and block
  // later syncs.
  syncing_.store(true, std::memory_order_relaxed);
  (void)pipeline_.acquire();
  pipeline_.hand_over();
  away_ = true;
  return {};
}

std::error_code early_sync::finish() {
  const std::error_code ec = take_back();
  pipeline_.finish();
  return ec;
}

std::error_code early_sync::take_back() {
  if (!away_) return {};
  away_ = false;
  return pipeline_.acquire().result;
}

}  // namespace core::fs
