#include "usbip/request_guard.h"

#include <algorithm>
#include <cstring>

#include "usbip/gate_rules.h"

namespace dorv::usbip {

namespace {
// The command word of a URB header, or the version and operation code of an operation header.
constexpr size_t kCommandSize = 4;
constexpr uint32_t kMaxEndpoint = 15;

Error malformed(const char* what) {
  return Error::withCause(fmt::format("{}: URB request {}", kDenied.message(), what), kDenied);
}
}  // namespace

Error RequestGuard::checkHeader() {
  const uint8_t* h = head_.data();
  if (have_ == kCommandSize) {
    const uint32_t cmd = be32(h + kUrbCommand);
    if (cmd == kCmdSubmit || cmd == kCmdUnlink) return Error();
    if (be16(h) == kVersion) return refuseOperation(be16(h + 2));
    return Error::withCause(fmt::format("{}: command 0x{:08x}", kDenied.message(), cmd), kDenied);
  }
  if (have_ < kUrbHeaderSize || be32(h + kUrbCommand) == kCmdUnlink) return Error();
  // Compared unsigned: a negative length is as impossible as one above the limit.
  const uint32_t length = be32(h + kUrbLength);
  const uint32_t direction = be32(h + kUrbDirection);
  if (direction > kDirIn || be32(h + kUrbEndpoint) > kMaxEndpoint || length > kMaxTransfer) {
    return malformed("out of range");
  }
  const auto packets = static_cast<int32_t>(be32(h + kUrbIsoPackets));
  if (packets > kMaxIsoPackets) return malformed("with too many ISO packets");
  skip_ = direction == kDirOut ? length : 0;
  if (packets > 0) skip_ += uint64_t(packets) * kIsoDescriptorSize;
  return Error();
}

Result<ByteView> RequestGuard::admit(ByteView chunk) {
  if (refused_) return refused_;
  const size_t heldBefore = have_;
  std::array<uint8_t, kUrbHeaderSize> held{};
  std::copy_n(head_.begin(), heldBefore, held.begin());
  size_t pos = 0;
  size_t headerStart = 0;  // where in `chunk` the header being read began
  bool began = false;      // ... when it began in this chunk at all
  while (pos < chunk.size()) {
    if (skip_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, chunk.size() - pos));
      skip_ -= n;
      pos += n;
      continue;
    }
    if (have_ == 0) {
      headerStart = pos;
      began = true;
    }
    // The command word is checked on its own first: a refused request is never waited for.
    const size_t want = have_ < kCommandSize ? kCommandSize : kUrbHeaderSize;
    const size_t n = std::min(want - have_, chunk.size() - pos);
    std::memcpy(head_.data() + have_, chunk.data() + pos, n);
    have_ += n;
    pos += n;
    if (have_ < want) break;
    if (Error err = checkHeader()) {
      refused_ = err;
      return err;
    }
    if (have_ == kUrbHeaderSize) have_ = 0;
  }
  // A header still incomplete waits; when it began before this chunk, nothing goes on yet.
  const bool waiting = have_ > 0;
  if (waiting && !began) return ByteView();
  const size_t passed = waiting ? headerStart : chunk.size();
  if (heldBefore == 0) return chunk.first(passed);
  joined_.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(heldBefore));
  joined_.insert(joined_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(passed));
  return ByteView(joined_);
}

}  // namespace dorv::usbip
