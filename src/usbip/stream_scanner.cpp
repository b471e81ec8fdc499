/*
 * Follows one direction of a USB/IP stream, cut into chunks at arbitrary points, and counts its
 * frames in a shared ProfileTally. After the operation header and its skipped body, URB headers
 * and payloads alternate: prepareFrame validates a header and finishFrame counts the frame once
 * its payload has passed. The request side records submits in `pending` and the reply side matches
 * and removes them, so a submit must be fed before its reply. On input it cannot follow, a scanner
 * stops and ignores the rest.
 */
#include "usbip/stream_scanner.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace dorv::usbip {

void streamScanner::feed(ByteView chunk, ProfileTally& tally, timing::Clock::time_point now) {
  while (!chunk.empty() && phase_ != kStopped) {
    switch (phase_) {
      case kSkipping: {
        const size_t n = std::min<size_t>(skip_, chunk.size());
        skip_ -= static_cast<uint32_t>(n);
        chunk = chunk.subspan(n);
        if (skip_ == 0) phase_ = kUrbHeader;
        break;
      }
      case kOpHeader:
      case kUrbHeader: {
        const size_t need = phase_ == kOpHeader ? kOpHeaderSize : kUrbHeaderSize;
        const size_t n = std::min(need - have_, chunk.size());
        std::memcpy(head_.data() + have_, chunk.data(), n);
        have_ += n;
        chunk = chunk.subspan(n);
        // A header may span calls: after 30 of 48 bytes `have_` stays 30, and the next chunk
        // supplies the other 18.
        if (have_ < need) break;
        have_ = 0;
        if (phase_ == kOpHeader) {
          readOpHeader(tally);
        } else if (!prepareFrame(tally)) {
          stop(tally);
        } else if (skip_ > 0) {
          phase_ = kPayload;
        } else {
          // Finished at once, because the loop runs only while bytes remain: otherwise the frame
          // would wait for the next chunk and take its later time.
          finishFrame(tally, now);
        }
        break;
      }
      case kPayload: {
        const size_t n = std::min<size_t>(skip_, chunk.size());
        const bool mayCarryMarker = request_ ? frame_.isCBW : frame_.isCSW;
        // Collects just the first payload bytes, across chunks if need be, for finishFrame to
        // compare with a signature.
        if (mayCarryMarker && gotMark_ < marker_.size()) {
          const size_t m = std::min(marker_.size() - gotMark_, n);
          std::memcpy(marker_.data() + gotMark_, chunk.data(), m);
          gotMark_ += m;
        }
        skip_ -= static_cast<uint32_t>(n);
        chunk = chunk.subspan(n);
        if (skip_ == 0) finishFrame(tally, now);
        break;
      }
      case kStopped:
        break;
    }
  }
}

void streamScanner::readOpHeader(ProfileTally& tally) {
  const uint8_t* h = head_.data();
  const uint16_t op = be16(h + 2);
  if (be16(h) != kVersion) return stop(tally);
  if (request_ && op == kOpReqImport) {
    skip_ = kBusIdSize;
  } else if (!request_ && op == kOpRepImport && be32(h + 4) == 0) {
    // Only a reply with status 0 carries a device record; any other status stops the scanner.
    skip_ = kDeviceRecordSize;
  } else {
    return stop(tally);
  }
  phase_ = kSkipping;
}

// Sets `skip_` to the number of bytes that follow the header. Nothing is counted yet, and on false
// `frame_` keeps its old value.
bool streamScanner::prepareFrame(const ProfileTally& tally) {
  const uint8_t* h = head_.data();
  profileFrame f;
  f.cmd = be32(h + kUrbCommand);
  f.seq = be32(h + kUrbSeq);
  f.direction = be32(h + kUrbDirection);
  f.endpoint = be32(h + kUrbEndpoint);
  f.status = static_cast<int32_t>(be32(h + kUrbStatus));
  // Compared unsigned: a negative length is as impossible as one above the limit.
  const uint32_t length = be32(h + kUrbLength);
  skip_ = 0;
  marker_ = {};
  gotMark_ = 0;

  if (request_ && f.cmd == kCmdSubmit) {
    if (f.direction > kDirIn || length > kMaxTransfer || f.endpoint > 15) return false;
    f.length = static_cast<int32_t>(length);
    if (f.direction == kDirOut) {
      skip_ = length;
      // Length and endpoint only make it a candidate; the signature decides in finishFrame.
      f.isCBW = f.endpoint != 0 && length == kCbwSize;
    }
  } else if (request_ && f.cmd == kCmdUnlink) {
    f.length = 0;
  } else if (!request_ && f.cmd == kRetSubmit) {
    const auto it = tally.pending.find(f.seq);
    if (it == tally.pending.end()) return false;
    // Direction and endpoint come from the recorded submit, not from the reply's own fields.
    f.direction = it->second.direction;
    f.endpoint = it->second.endpoint;
    if (length > kMaxTransfer || length > static_cast<uint32_t>(it->second.length)) return false;
    f.length = static_cast<int32_t>(length);
    if (f.direction == kDirIn) {
      // A reply to an OUT transfer reports a length but carries no data, so only IN adds payload
      // here.
      skip_ = length;
      f.isCSW = f.endpoint != 0 && length == kCswSize;
    }
  } else if (!request_ && f.cmd == kRetUnlink) {
    f.length = 0;
  } else {
    return false;
  }

  if (f.cmd == kCmdSubmit || f.cmd == kRetSubmit) {
    const auto packets = static_cast<int32_t>(be32(h + kUrbIsoPackets));
    if (packets > 0) {
      const uint32_t descriptors = static_cast<uint32_t>(packets) * kIsoDescriptorSize;
      // The count is tested first, so a product cut to 32 bits for a huge count is never used. At
      // the limit the descriptors take 1024 * 16 = 16384 bytes.
      if (packets > kMaxIsoPackets || skip_ + descriptors > kMaxTransfer) return false;
      skip_ += descriptors;
    }
  }
  frame_ = f;
  return true;
}

void streamScanner::finishFrame(ProfileTally& tally, timing::Clock::time_point now) {
  // Set before the switch so that a stop() below can still override it.
  phase_ = kUrbHeader;
  const profileFrame& f = frame_;
  switch (f.cmd) {
    case kCmdSubmit: {
      if (tally.pending.size() >= kMaxPending) return stop(tally);
      ++tally.submits;
      const auto [it, added] =
          tally.pending.try_emplace(f.seq, profilePending{now, f.direction, f.endpoint, f.length});
      // The sequence number is already outstanding, so later replies could not be matched
      // reliably.
      if (!added) return stop(tally);
      tally.maxLive = std::max(tally.maxLive, static_cast<int64_t>(tally.pending.size()));
      tally.countLength(f.length);
      if (f.isCBW && markerIs("USBC")) ++tally.cbw;
      break;
    }
    case kCmdUnlink:
      ++tally.unlinks;
      break;
    case kRetSubmit: {
      ++tally.returns;
      // Looked up again rather than kept from prepareFrame: the payload may span calls, and a
      // submit inserted meanwhile can rehash the map and invalidate iterators.
      const auto it = tally.pending.find(f.seq);
      if (it == tally.pending.end()) return stop(tally);
      // Copied before the erase, which destroys the entry.
      const auto submitted = it->second.at;
      tally.pending.erase(it);
      if (f.status != 0) ++tally.errors;
      if (f.isCSW && markerIs("USBS")) ++tally.csw;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - submitted).count();
      // A negative difference counts as 0 and lands in the first bucket.
      tally.countLatency(std::max<int64_t>(ms, 0));
      break;
    }
    default:  // RET_UNLINK: nothing to count
      break;
  }
}

void streamScanner::stop(ProfileTally& tally) {
  phase_ = kStopped;
  ++tally.parseErr;
}

bool streamScanner::markerIs(const char (&signature)[5]) const {
  // A payload too short to fill `marker_` never matches.
  return gotMark_ == marker_.size() && std::memcmp(marker_.data(), signature, marker_.size()) == 0;
}

}  // namespace dorv::usbip
