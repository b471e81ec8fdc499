#include "usbip/request_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usbip/gate_rules.h"
#include "usbip_frames.h"

namespace dorv::usbip {
namespace {

using frames::append;
using frames::Urb;

// What the importer may send after its import: a disk's command, data out, a read, an unlink
// and an isochronous submit with its descriptors.
Bytes urbTraffic() {
  Bytes b;
  append(b, frames::urb({.seq = 1, .direction = kDirOut, .endpoint = 2, .length = 31},
                        frames::payload(31, "USBC")));
  append(b, frames::urb({.seq = 2, .direction = kDirOut, .endpoint = 2, .length = 512},
                        frames::payload(512)));
  append(b, frames::urb({.seq = 3, .direction = kDirIn, .endpoint = 1, .length = 65536}));
  append(b, frames::urb({.cmd = kCmdUnlink, .seq = 4, .statusOrFlags = 3}));
  append(b, frames::urb({.seq = 5, .direction = kDirIn, .endpoint = 3, .length = 0, .isoPackets = 2},
                        frames::payload(2 * kIsoDescriptorSize)));
  return b;
}

struct GuardCase {
  std::string name;
  Bytes tail;           // sent after the URB traffic
  std::string refusal;  // empty: everything passes
};

std::vector<GuardCase> cases() {
  const Bytes tooLong = frames::urb({.direction = kDirOut, .length = static_cast<int32_t>(kMaxTransfer + 1)});
  Bytes importStart = frames::importRequest("1-4");
  importStart.resize(4);
  return {
      {"only URB requests", {}, ""},
      {"a second import of the same bus id", frames::importRequest("1-4"),
       "usbip: request denied: op 0x8003"},
      {"a second import of another bus id", frames::importRequest("1-5"),
       "usbip: request denied: op 0x8003"},
      {"a device list", frames::opHeader(kOpReqDevlist), "usbip: request denied: DEVLIST"},
      // Its first three bytes are held back; the fourth refuses it.
      {"the start of an import", importStart,
       "usbip: request denied: op 0x8003"},
      {"a reply's command", frames::urb({.cmd = kRetSubmit}), "usbip: request denied: command 0x00000003"},
      {"a direction beyond IN", frames::urb({.direction = 2}),
       "usbip: request denied: URB request out of range"},
      {"an endpoint beyond 15", frames::urb({.endpoint = 16}),
       "usbip: request denied: URB request out of range"},
      {"a transfer beyond 32 MiB", tooLong, "usbip: request denied: URB request out of range"},
      {"too many ISO packets", frames::urb({.direction = kDirIn, .isoPackets = kMaxIsoPackets + 1}),
       "usbip: request denied: URB request with too many ISO packets"},
  };
}

// Feeds `stream` in chunks cut at `cuts`; what passed and the refusal, if any.
std::pair<Bytes, std::string> feed(ByteView stream, const std::vector<size_t>& cuts) {
  RequestGuard guard;
  Bytes passed;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : stream.size();
    auto got = guard.admit(stream.subspan(from, to - from));
    if (!got) {
      // Refused for good.
      EXPECT_EQ(guard.admit(frames::urb({})).error().message(), got.error().message());
      return {passed, got.error().message()};
    }
    append(passed, *got);
    from = to;
  }
  return {passed, ""};
}

TEST(RequestGuard, PassesUrbRequestsAndRefusesAnythingElseBeforeAnyOfItsBytes) {
  const Bytes traffic = urbTraffic();
  for (const auto& c : cases()) {
    Bytes stream = traffic;
    append(stream, c.tail);
    // The whole stream at once, in two pieces cut at every offset, and byte by byte.
    std::vector<std::vector<size_t>> cuttings = {{}};
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < stream.size(); ++at) {
      cuttings.push_back({at});
      everyByte.push_back(at);
    }
    cuttings.push_back(everyByte);
    for (const auto& cuts : cuttings) {
      auto [passed, refusal] = feed(stream, cuts);
      const std::string where = c.name + ", cut in " + std::to_string(cuts.size() + 1);
      ASSERT_EQ(refusal, c.refusal) << where;
      if (c.refusal.empty()) {
        ASSERT_EQ(passed, stream) << where;
      } else {
        // The chunk that is refused goes nowhere, with whatever came before it in the chunk.
        ASSERT_LE(passed.size(), traffic.size()) << where;
        ASSERT_TRUE(std::equal(passed.begin(), passed.end(), traffic.begin())) << where;
      }
    }
  }
}

TEST(RequestGuard, ARefusalWrapsTheGatesDenial) {
  RequestGuard guard;
  auto got = guard.admit(frames::opHeader(kOpReqDevlist));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kDenied));
}

TEST(RequestGuard, HoldsAnIncompleteHeaderBackUntilItIsWhole) {
  RequestGuard guard;
  const Bytes submit = frames::urb({.direction = kDirIn, .length = 512});
  auto first = guard.admit(ByteView(submit).first(10));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto rest = guard.admit(ByteView(submit).subspan(10));
  ASSERT_TRUE(rest);
  EXPECT_EQ(Bytes(rest->begin(), rest->end()), submit);
}

}  // namespace
}  // namespace dorv::usbip
