/*
 * Keeps one file descriptor per image and serves reads and writes at byte offsets, repeating
 * partial transfers until the whole span is done. Offsets are not checked against blocks(), so
 * callers test the range with contains() first. Data written is only sure to be on the disk after
 * sync().
 */
#include "sim/usbip/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/files.h"

namespace dorv::usbipsim {

namespace {

Error sysError(std::string_view what, int err) {
  return Error::make(fmt::format("disk image: {}: {}", what, std::strerror(err)), err);
}

}  // namespace

DiskImage::~DiskImage() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
DiskImage::DiskImage(DiskImage&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), blockSize_(o.blockSize_), blocks_(o.blocks_) {}

DiskImage& DiskImage::operator=(DiskImage&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed first, since overwriting it would leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    blockSize_ = o.blockSize_;
    blocks_ = o.blocks_;
  }
  return *this;
}

Result<DiskImage> DiskImage::open(const std::string& path, uint64_t sizeIfNew, uint32_t blockSize) {
  DiskImage img;
  img.blockSize_ = blockSize;
  img.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Only a missing file is created; other failures, such as denied permission, fall through to the
  // error below.
  if (img.fd_ < 0 && errno == ENOENT) {
    // A fresh world names its flash drive's image but holds neither the file nor its folder.
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty()) {
      if (Error err = createDirectories(folder)) return Error::wrap("disk image", err);
    }
    // O_EXCL makes this fail if the file has appeared meanwhile, so ftruncate never resizes an
    // existing image.
    img.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (img.fd_ >= 0 && ::ftruncate(img.fd_, static_cast<off_t>(sizeIfNew)) != 0) {
      return sysError("size " + path, errno);
    }
  }
  if (img.fd_ < 0) return sysError("open " + path, errno);
  struct stat st {};
  if (::fstat(img.fd_, &st) != 0) return sysError("stat " + path, errno);
  // A file of 1300 bytes with 512-byte blocks gives 2 blocks, and the last 276 bytes stay out of
  // reach.
  img.blocks_ = static_cast<uint64_t>(st.st_size) / blockSize;
  if (img.blocks_ == 0) return errorf("disk image: {} holds no whole block", path);
  return img;
}

Error DiskImage::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // A signal interrupted the call before it moved any data, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", errno);
    // Without this check the loop would never end at the end of the file, where pread keeps
    // returning 0.
    if (n == 0) return errorf("disk image: read past the end at {}", offset + done);
    done += static_cast<size_t>(n);
  }
  return {};
}

Error DiskImage::write(uint64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

Error DiskImage::sync() {
  if (::fdatasync(fd_) != 0) return sysError("sync", errno);
  return {};
}

}  // namespace dorv::usbipsim
