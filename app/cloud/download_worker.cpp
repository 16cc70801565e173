#include "app/cloud/download_worker.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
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

core::buffer_region map_region(std::size_t size) {
  core::buffer_region region;
  if (core::buffer_region::map(size, region)) throw std::bad_alloc();
  return region;
}

// The distance between two buffers: each starts as aligned as the sink's
// direct writes need.
std::size_t buffer_stride(std::size_t gather_size, std::size_t alignment) {
  alignment = std::max(alignment, alignof(std::max_align_t));
  return (gather_size + alignment - 1) / alignment * alignment;
}

template <class Block>
std::vector<Block> make_pool(const core::buffer_region& region, std::size_t buffers,
                             std::size_t stride) {
  std::vector<Block> pool(buffers);
  for (std::size_t i = 0; i < buffers; ++i) pool[i].data = region.data() + i * stride;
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
      region_(map_region(buffers * buffer_stride(gather_size, sink.direct_alignment()))),
      pipeline_(
          make_pool<block_t>(region_, buffers, buffer_stride(gather_size, sink.direct_alignment())),
          [this](block_t& block) { consume(block); }, &throw_if_interrupted,
          {core::pool_start::caller, core::interrupted_work::completed}) {
  if (const std::error_code ec = pipeline_.start()) {
    core::throw_system_error(ec, "Failed to start the download worker");
  }
}

void download_worker::consume(block_t& block) {
  if (sink_.direct_alignment() != 0) {
    // Written past the page cache: nothing to write back, and the whole
    // block at once.
    if (!sink_.append_block(block.data, block.size)) {
      throw std::runtime_error(write_failure_message(target_));
    }
    if (observer_) observer_(block.data, block.size);
    block.size = 0;
    return;
  }
  const char* data = block.data;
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

std::size_t download_worker::first_block_size() const {
  // Read before the first hand-over: the worker holds nothing of the sink.
  const std::size_t alignment = sink_.direct_alignment();
  if (alignment == 0) return gather_size_;
  const std::size_t head = (alignment - sink_.size() % alignment) % alignment;
  return head == 0 ? gather_size_ : std::min(head, gather_size_);
}

void download_worker::append(const char* data, std::size_t size) {
  if (block_limit_ == 0) block_limit_ = first_block_size();
  while (size > 0) {
    block_t& block = pipeline_.acquire();
    const std::size_t taken = std::min(size, block_limit_ - block.size);
    std::memcpy(block.data + block.size, data, taken);
    block.size += taken;
    data += taken;
    size -= taken;
    if (block.size == block_limit_) {
      pipeline_.hand_over();
      block_limit_ = gather_size_;
    }
  }
}

void download_worker::finish() {
  // Also after an interruption: the file keeps whatever arrived, and what
  // is queued is a few buffers at most.
  if (pipeline_.holding()) pipeline_.hand_over();
  pipeline_.finish();
}

}  // namespace cli::cloud
