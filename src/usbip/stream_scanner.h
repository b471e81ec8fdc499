#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "usbip/profile_tally.h"
#include "usbip/protocol.h"

namespace dorv::usbip {

struct profileFrame {
  uint32_t cmd = 0;
  uint32_t seq = 0;
  uint32_t direction = 0;
  uint32_t endpoint = 0;
  int32_t length = 0;
  int32_t status = 0;
  bool isCBW = false;
  bool isCSW = false;
};

// Follows one direction of a USB/IP stream frame by frame, counting into a ProfileTally. It
// copies at most a header and a 4-byte marker per frame and skips payloads. Anything it does not
// expect stops it for good (one parse error); the stream itself is never affected.
class streamScanner {
 public:
  enum Phase : uint8_t { kOpHeader = 0, kSkipping = 1, kUrbHeader = 2, kPayload = 3, kStopped = 4 };

  // `request`: the importer-to-exporter direction; otherwise the replies.
  explicit streamScanner(bool request) : request_(request) {}

  void feed(ByteView chunk, ProfileTally& tally, timing::Clock::time_point now);

  Phase phase() const { return phase_; }

 private:
  void readOpHeader(ProfileTally& tally);
  bool prepareFrame(const ProfileTally& tally);
  void finishFrame(ProfileTally& tally, timing::Clock::time_point now);
  void stop(ProfileTally& tally);
  bool markerIs(const char (&signature)[5]) const;

  bool request_;
  Phase phase_ = kOpHeader;
  std::array<uint8_t, kUrbHeaderSize> head_{};
  size_t have_ = 0;
  uint32_t skip_ = 0;
  profileFrame frame_;
  std::array<uint8_t, 4> marker_{};
  size_t gotMark_ = 0;
};

}  // namespace dorv::usbip
