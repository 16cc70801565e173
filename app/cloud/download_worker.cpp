#include "app/cloud/download_worker.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/interruption.h"
#include "core/system_error.h"

namespace cli::cloud {
namespace {

// Bytes written between two starts of writing back.
constexpr std::size_t writeback_interval = 8 << 20;

template <class Block>
std::vector<Block> make_pool(std::size_t buffers, std::size_t gather_size) {
  std::vector<Block> pool(buffers);
  // Not value-initialised: pages are touched only once data arrives.
  for (Block& block : pool) block.data = std::unique_ptr<char[]>(new char[gather_size]);
  return pool;
}

}  // namespace

std::string write_failure_message(std::string_view target) {
  return fmt::format("downloader failed to write to local file {}", target);
}

download_worker::download_worker(download_sink& sink, std::string target, writeback when,
                                 std::size_t gather_size, std::size_t buffers,
                                 content_observer observer)
    : sink_(sink),
      target_(std::move(target)),
      writeback_(when),
      gather_size_(gather_size),
      observer_(std::move(observer)),
      pipeline_(make_pool<block_t>(buffers, gather_size),
                [this](block_t& block) { consume(block); }, &throw_if_interrupted,
                {core::pool_start::caller, core::interrupted_work::completed}) {
  if (const std::error_code ec = pipeline_.start()) {
    core::throw_system_error(ec, "Failed to start the download worker");
  }
}

void download_worker::consume(block_t& block) {
  const char* data = block.data.get();
  for (std::size_t left = block.size; left > 0;) {
    const std::size_t slice = std::min(left, write_slice);
    if (!sink_.append(data, slice)) throw std::runtime_error(write_failure_message(target_));
    if (observer_) observer_(data, slice);
    data += slice;
    left -= slice;
  }
  // The storage then works along with the transfer, and the final sync
  // waits for the last few MiB only.
  unsynced_ += block.size;
  if (writeback_ == writeback::early && unsynced_ >= writeback_interval) {
    sink_.start_writeback();
    unsynced_ = 0;
  }
  block.size = 0;
}

void download_worker::append(const char* data, std::size_t size) {
  while (size > 0) {
    block_t& block = pipeline_.acquire();
    const std::size_t taken = std::min(size, gather_size_ - block.size);
    std::memcpy(block.data.get() + block.size, data, taken);
    block.size += taken;
    data += taken;
    size -= taken;
    if (block.size == gather_size_) pipeline_.hand_over();
  }
}

void download_worker::finish() {
  // Also after an interruption: the file keeps whatever arrived, and what
  // is queued is a few buffers at most.
  if (pipeline_.holding()) pipeline_.hand_over();
  pipeline_.finish();
}

}  // namespace cli::cloud
