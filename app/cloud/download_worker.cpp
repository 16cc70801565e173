#include "app/cloud/download_worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/interrupt.h"
#include "core/system_error.h"

namespace cli::cloud {
namespace {

// How often a wait for the worker looks for an interrupting signal.
constexpr std::chrono::milliseconds signal_poll{20};
// Bytes written between two starts of writing back.
constexpr std::size_t writeback_interval = 8 << 20;

}  // namespace

download_worker::download_worker(download_sink& sink, bool early_writeback, std::size_t gather_size,
                                 std::size_t buffers, content_observer observer)
    : sink_(sink),
      early_writeback_(early_writeback),
      gather_size_(gather_size),
      observer_(std::move(observer)),
      filled_(buffers),
      free_(buffers) {
  for (std::size_t i = 0; i < buffers; ++i) {
    // Not value-initialised: pages are touched only once data arrives.
    block_t block{std::unique_ptr<char[]>(new char[gather_size]), 0};
    free_.push(block);
  }
  if (const std::error_code ec = thread_.start([this] { run(); })) {
    core::throw_system_error(ec, "Failed to start the download worker");
  }
}

download_worker::~download_worker() { stop(); }

void download_worker::run() {
  block_t block;
  std::size_t unsynced = 0;
  while (filled_.pop(block) == core::queue_result::ok) {
    if (!consume(block.data.get(), block.size)) {
      failed_ = true;
      filled_.stop();
      free_.stop();
      return;
    }
    // The storage then works along with the transfer, and the final sync
    // waits for the last few MiB only.
    unsynced += block.size;
    if (early_writeback_ && unsynced >= writeback_interval) {
      sink_.start_writeback();
      unsynced = 0;
    }
    block.size = 0;
    // Never waits: the free queue has a slot for every buffer.
    free_.push(block);
  }
}

bool download_worker::consume(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t slice = std::min(size, write_slice);
    if (!sink_.append(data, slice)) return false;
    if (observer_) observer_(data, slice);
    data += slice;
    size -= slice;
  }
  return true;
}

void download_worker::stop() {
  filled_.stop();
  free_.stop();
  thread_.join();
}

bool download_worker::take_free_block() {
  for (;;) {
    switch (free_.pop(current_, signal_poll)) {
      case core::queue_result::ok: return true;
      case core::queue_result::closed: return false;
      case core::queue_result::timed_out:
        if (core::interrupting_signal() != 0) return false;
    }
  }
}

bool download_worker::hand_over() {
  for (;;) {
    switch (filled_.push(current_, signal_poll)) {
      case core::queue_result::ok: current_ = {}; return true;
      case core::queue_result::closed: return false;
      case core::queue_result::timed_out:
        if (core::interrupting_signal() != 0) return false;
    }
  }
}

bool download_worker::append(const char* data, std::size_t size) {
  while (size > 0) {
    if (!current_.data && !take_free_block()) return false;
    const std::size_t taken = std::min(size, gather_size_ - current_.size);
    std::memcpy(current_.data.get() + current_.size, data, taken);
    current_.size += taken;
    data += taken;
    size -= taken;
    if (current_.size == gather_size_ && !hand_over()) return false;
  }
  return !failed_;
}

bool download_worker::finish() {
  // Also after an interrupting signal: the file keeps whatever arrived, and
  // what is queued is a few buffers at most.
  if (current_.size > 0) filled_.push(current_);
  filled_.close();
  thread_.join();
  return !failed_;
}

}  // namespace cli::cloud
