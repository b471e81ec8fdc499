#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::usbipsim {

// A disk-image file read and written in place, so what a host writes persists.
class DiskImage {
 public:
  DiskImage() = default;
  ~DiskImage();
  DiskImage(DiskImage&& other) noexcept;
  DiskImage& operator=(DiskImage&& other) noexcept;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Opens `path`; a missing file is created with `sizeIfNew` bytes (sparse), in a folder made
  // for it when there is none. The usable size is the file size rounded down to whole blocks.
  static Result<DiskImage> open(const std::string& path, uint64_t sizeIfNew, uint32_t blockSize);

  uint32_t blockSize() const { return blockSize_; }
  uint64_t blocks() const { return blocks_; }
  bool contains(uint64_t lba, uint64_t count) const { return lba <= blocks_ && count <= blocks_ - lba; }

  Error read(uint64_t offset, std::span<uint8_t> out) const;
  Error write(uint64_t offset, ByteView data);
  Error sync();

 private:
  int fd_ = -1;
  uint32_t blockSize_ = 512;
  uint64_t blocks_ = 0;
};

}  // namespace dorv::usbipsim
