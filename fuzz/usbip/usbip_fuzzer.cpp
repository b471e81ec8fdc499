// Feeds arbitrary bytes to the USB/IP gate rules, to both wire-profile scanners and, with the
// request chunks, to the request guard, which may only hold bytes back or stop, never alter them.
//
// Input: the first 40 bytes go to the gate as an import request. The whole input is then read
// as records [tag][length: 2 bytes, big-endian][chunk]: bit 0 of the tag picks the direction
// (0 = request, 1 = reply) and the other bits advance the clock by 40 ms steps, so replies
// reach every latency bucket. A short last chunk is fed as it is.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "usbip/gate_rules.h"
#include "usbip/protocol.h"
#include "usbip/request_guard.h"
#include "usbip/wire_profile.h"

using namespace dorv;
using namespace dorv::usbip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);

  if (input.size() >= kOpHeaderSize && !checkOperation(input.first(kOpHeaderSize)) &&
      input.size() >= kImportRequestSize) {
    (void)checkBusId(input.subspan(kOpHeaderSize, kBusIdSize), "1-4");
  }

  timing::Clock::time_point now{};
  WireProfile profile([&now] { return now; });
  RequestGuard guard;
  Bytes requests, passed;  // every request chunk; what the guard let through
  while (input.size() >= 3) {
    const uint8_t tag = input[0];
    const size_t length = be16(input.data() + 1);
    input = input.subspan(3);
    const ByteView chunk = input.first(std::min(length, input.size()));
    input = input.subspan(chunk.size());
    now += std::chrono::milliseconds(40 * (tag >> 1));
    if (tag & 1) {
      profile.ObserveReply(chunk);
    } else {
      profile.ObserveRequest(chunk);
      requests.insert(requests.end(), chunk.begin(), chunk.end());
      if (auto got = guard.admit(chunk)) passed.insert(passed.end(), got->begin(), got->end());
    }
  }
  if (passed.size() > requests.size() || !std::equal(passed.begin(), passed.end(), requests.begin())) {
    __builtin_trap();
  }
  (void)summaryText(profile.Summary());
  return 0;
}
