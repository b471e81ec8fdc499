#pragma once

// The importing computer's write-back cache of one imported disk, as Windows' cache manager
// keeps one: written blocks wait here until a flush writes them through to the device, so a
// disk taken away unflushed loses them.

#include <cstdint>
#include <map>
#include <span>

#include "base/bytes.h"

namespace dorv::usbipsim {

class WriteCache {
 public:
  explicit WriteCache(uint32_t blockSize) : blockSize_(blockSize) {}

  // `data` holds whole blocks from `lba` on; a block written again replaces the cached one.
  void put(uint64_t lba, ByteView data);
  // Lays the cached blocks over `data`, which was read from the device from `lba` on.
  void overlay(uint64_t lba, std::span<uint8_t> data) const;

  struct Run {
    uint64_t lba = 0;
    Bytes data;  // empty when nothing is cached
  };
  // The cached blocks that follow each other from the lowest one on, at most `maxBytes`.
  Run firstRun(uint64_t maxBytes) const;
  // Forgets a run once the device has it.
  void written(const Run& run);

  size_t blocks() const { return blocks_.size(); }
  uint32_t blockSize() const { return blockSize_; }

 private:
  uint32_t blockSize_;
  std::map<uint64_t, Bytes> blocks_;
};

}  // namespace dorv::usbipsim
