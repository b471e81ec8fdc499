/*
 * Keeps unflushed blocks in a map sorted by block number. Writes go in through put, reads are
 * patched by overlay, and a flush repeats firstRun, device write, written until nothing is left.
 */
#include "sim/usbip/write_cache.h"

#include <algorithm>

namespace dorv::usbipsim {

void WriteCache::put(uint64_t lba, ByteView data) {
  // A trailing partial block is ignored.
  for (size_t at = 0; at + blockSize_ <= data.size(); at += blockSize_, ++lba) {
    auto block = data.subspan(at, blockSize_);
    blocks_[lba].assign(block.begin(), block.end());
  }
}

void WriteCache::overlay(uint64_t lba, std::span<uint8_t> data) const {
  // With 512-byte blocks, 2048 bytes from 8 end at 12; cached block 10 lands at offset 1024.
  const uint64_t end = lba + data.size() / blockSize_;
  for (auto it = blocks_.lower_bound(lba); it != blocks_.end() && it->first < end; ++it) {
    std::copy(it->second.begin(), it->second.end(),
              data.begin() + static_cast<std::ptrdiff_t>((it->first - lba) * blockSize_));
  }
}

WriteCache::Run WriteCache::firstRun(uint64_t maxBytes) const {
  Run run;
  if (blocks_.empty()) return run;
  run.lba = blocks_.begin()->first;
  uint64_t next = run.lba;
  for (auto it = blocks_.begin(); it != blocks_.end() && it->first == next; ++it, ++next) {
    // The first block goes in even above `maxBytes`, so a flush always advances.
    if (run.data.size() + blockSize_ > maxBytes && !run.data.empty()) break;
    run.data.insert(run.data.end(), it->second.begin(), it->second.end());
  }
  return run;
}

void WriteCache::written(const Run& run) {
  const uint64_t end = run.lba + run.data.size() / blockSize_;
  blocks_.erase(blocks_.lower_bound(run.lba), blocks_.lower_bound(end));
}

}  // namespace dorv::usbipsim
