/*
 * Runs Gate on one end of a memory pipe after the other end has sent a prepared stream and closed.
 * Each case gives the stream and the session's bus id, and expects the import request back, a
 * denial with its exact text, or an end-of-stream error. Admitted streams get one more URB behind
 * the request, and reading it back afterwards shows that Gate takes no byte beyond the import.
 */
#include "usbip/gate.h"

#include <gtest/gtest.h>

#include <string>

#include "net/memory_pipe.h"
#include "support/run_task.h"
#include "usbip/gate_rules.h"
#include "usbip_frames.h"

namespace dorv::usbip {
namespace {

using dorv::testing::runTask;

const std::string kLong32 = "1-1.2.3.4.5.6-abcdefghijklmnopqr";  // fills the field, no zero

struct GateCase {
  const char* name;
  Bytes stream;  // what the remote importer sends before closing
  std::string busid;
  std::string refusal;  // empty: admitted
  // Set when the stream ends too early. The refusal is empty then too, so this flag is what tells
  // such a case from an admitted one.
  bool readError = false;
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, AdmitsOnlyTheSessionsImport) {
  const GateCase& c = GetParam();
  runTask([&c](asio::any_io_executor ex) -> Task<void> {
    auto [remote, local] = net::memoryPipe(ex);
    Bytes sent = c.stream;
    const Bytes following = frames::urb({});  // must stay unread for the pipe
    const bool admitted = c.refusal.empty() && !c.readError;
    if (admitted) frames::append(sent, following);
    // The plain ASSERT macros leave with `return`, which a coroutine can't use, hence the CO_
    // variants.
    CO_ASSERT_FALSE(co_await remote->write(sent));
    // Closing turns a short stream into an end-of-stream error; otherwise Gate would keep waiting
    // for the missing bytes.
    remote->close();

    auto got = co_await Gate(*local, c.busid);
    if (c.readError) {
      EXPECT_TRUE(got.error().is(net::kEOF)) << got.error().message();
      // A broken connection must not be reported as a denial.
      EXPECT_FALSE(got.error().is(kDenied));
      co_return;
    }
    if (!c.refusal.empty()) {
      EXPECT_TRUE(got.error().is(kDenied));
      EXPECT_EQ(got.error().message(), c.refusal);
      co_return;
    }
    CO_ASSERT_TRUE(got.ok());
    // The result is the whole request as received, header and padding included.
    EXPECT_EQ(*got, c.stream);
    Bytes rest(following.size());
    EXPECT_FALSE(co_await net::readFull(*local, rest));
    EXPECT_EQ(rest, following);
  });
}

Bytes firstBytes(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// "1-4", a zero, then "9": only trailing zeros are removed.
Bytes zeroInsideBusId() {
  Bytes b = frames::importRequest("1-4");
  // The bus id field starts at offset 8: "1-4" fills bytes 8 to 10, byte 11 stays zero and byte 12
  // becomes '9'.
  b[kOpHeaderSize + 4] = '9';
  return b;
}

// Bus ids must match exactly: neither "1-4" for "1-4.1" nor 32 characters against their first 31
// will do. A URB starts with the bytes 00 00 00 01, so its command is read as op 0x0001. The cuts
// at 5 and 20 bytes fall inside the 8-byte header and the bus id field.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateTest,
    ::testing::Values(
        GateCase{"ZeroPaddedBusId", frames::importRequest("1-4"), "1-4", ""},
        GateCase{"OtherBusId", frames::importRequest("1-4"), "1-5",
                 R"(usbip: request denied: busid "1-4" not granted)"},
        GateCase{"PrefixOfSessionBusId", frames::importRequest("1-4"), "1-4.1",
                 R"(usbip: request denied: busid "1-4" not granted)"},
        GateCase{"TextAfterAZeroIsKept", zeroInsideBusId(), "1-4",
                 R"(usbip: request denied: busid "1-4\x009" not granted)"},
        GateCase{"FullFieldWithoutZero", frames::importRequest(kLong32), kLong32, ""},
        GateCase{"FullFieldComparedInFull", frames::importRequest(kLong32), kLong32.substr(0, 31),
                 R"(usbip: request denied: busid "1-1.2.3.4.5.6-abcdefghijklmnopqr" not granted)"},
        GateCase{"Devlist", frames::opHeader(kOpReqDevlist), "1-4", "usbip: request denied: DEVLIST"},
        GateCase{"OtherOperation", frames::opHeader(0x0003), "1-4", "usbip: request denied: op 0x0003"},
        GateCase{"UrbInsteadOfOperation", frames::urb({}), "1-4", "usbip: request denied: op 0x0001"},
        GateCase{"EndsInsideHeader", firstBytes(frames::importRequest("1-4"), 5), "1-4", "", true},
        GateCase{"EndsInsideBusId", firstBytes(frames::importRequest("1-4"), 20), "1-4", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::usbip
