#include "sim/usbip/usbip_server.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "sim/usbip/bot_initiator.h"
#include "sim/usbip/keyboard_device.h"
#include "sim/usbip/scsi_target.h"
#include "sim/usbip/usb_host.h"
#include "sim/usbip/usbip_client.h"
#include "support/run_task.h"

namespace dorv::usbipsim {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using dorv::testing::runTask;

constexpr auto kLimit = std::chrono::milliseconds(2000);

// Suspends the calling coroutine instead of blocking the thread, so server work can go on
// meanwhile.
Task<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server on 127.0.0.1:0 with one device of each kind bound, and one loopback left unbound.
class UsbipServerTest : public ::testing::Test {
 protected:
  // Prepares options only; the server starts later in start, so a test can still add callbacks or
  // a trace directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("usbipsim-srv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    options_.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; clients ask server.port() for it.
    options_.port = 0;
    options_.ioLimit = 2000ms;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<ExportedDevice> devices() {
    ExportedDevice disk{.busid = "1-1", .kind = ExportedDevice::Kind::MassStorage, .idVendor = 0x0781, .idProduct = 0x5567,
                    .manufacturer = "SanDisk", .product = "Cruzer Blade", .serial = "4C530001", .bound = true};
    disk.diskImage = (dir_ / "disk.img").string();
    disk.diskBytes = 1 << 20;
    ExportedDevice keyboard{.busid = "1-2", .kind = ExportedDevice::Kind::Keyboard, .idVendor = 0x046d,
                        .idProduct = 0xc31c, .product = "USB Keyboard", .bound = true};
    ExportedDevice loopback{.busid = "1-3", .kind = ExportedDevice::Kind::Loopback, .idVendor = 0x1209,
                        .idProduct = 0x0001, .manufacturer = "DORV", .product = "Loopback", .bound = true};
    // Differs from the loopback only in busid and bound, so a refusal of 1-4 points to the binding
    // and not to the kind of device.
    ExportedDevice unbound = loopback;
    unbound.busid = "1-4";
    unbound.bound = false;
    return {disk, keyboard, loopback, unbound};
  }

  // Returns null after recording a failure, so callers check the pointer before using it.
  std::unique_ptr<UsbipServer> start(asio::any_io_executor ex) {
    auto s = UsbipServer::start(ex, devices(), options_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  Task<Result<std::unique_ptr<UsbipClient>>> import(UsbipServer& server, const std::string& busid) {
    ClientOptions options;  // a named local: g++ 12 mishandles class temporaries in co_await
    co_return co_await importWith(server, busid, options);
  }
  // Copies the given options because ioLimit is replaced by the test's limit; the rest, such as
  // traceDir, passes through.
  Task<Result<std::unique_ptr<UsbipClient>>> importWith(UsbipServer& server, const std::string& busid,
                                                        const ClientOptions& given) {
    ClientOptions o = given;
    o.ioLimit = kLimit;
    auto ex = co_await asio::this_coro::executor;
    co_return co_await UsbipClient::import(ex, "127.0.0.1", server.port(), busid, std::move(o));
  }

  // A loopback round trip: what goes out on bulk OUT comes back on bulk IN.
  static Task<bool> echoes(UsbipClient& c, std::string_view text) {
    // controlOut returns an error that tests true on failure, so this leaves early when the device
    // cannot be configured.
    if (co_await c.controlOut({0x00, 9, 1, 0, 0}, {}, kLimit)) co_return false;  // SET_CONFIGURATION
    UrbRequest out{.endpoint = 1, .in = false, .out = Bytes(text.begin(), text.end())};
    UrbRequest in{.endpoint = 1, .in = true, .length = 512};
    // Both transfers run at once and both must end. The IN asks for 512 bytes and has to complete
    // with just the few bytes sent, since the data is compared with the text as a whole.
    auto [o, i] = co_await (c.submit(out, kLimit) && c.submit(in, kLimit));
    co_return o && i && o->status == 0 && i->status == 0 && asText(i->data) == text;
  }

  std::filesystem::path dir_;
  ServerOptions options_;
};

TEST_F(UsbipServerTest, ImportAnswersByBindingAndClient) {
  std::vector<std::pair<std::string, std::string>> told;
  options_.onClient = [&](const std::string& busid, const std::string& client) { told.emplace_back(busid, client); };
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    // 9-9 does not exist and 1-4 exists but is unbound; a client gets the same refusal for both.
    for (const char* refused : {"9-9", "1-4"}) {
      auto r = co_await import(*server, refused);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kImportRefused)) << refused << ": " << r.error().message();
      EXPECT_NE(r.error().message().find("status 1"), std::string::npos);
    }
    auto first = co_await import(*server, "1-3");
    CO_ASSERT_TRUE(first);
    EXPECT_EQ((*first)->device().busid, "1-3");
    EXPECT_EQ((*first)->device().idVendor, 0x1209);
    EXPECT_EQ(server->clientOf("1-3"), "127.0.0.1");

    auto second = co_await import(*server, "1-3");
    CO_ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kDeviceBusy));

    (*first)->close();
    // The server learns of the close from the socket, so the busid may become free only a moment
    // later.
    co_await pause(50ms);
    EXPECT_EQ(server->clientOf("1-3"), "");
    auto again = co_await import(*server, "1-3");
    CO_ASSERT_TRUE(again);
    EXPECT_TRUE(co_await echoes(**again, "after a new import"));
    server->stop();
  });
  // Import, release and new import make three calls; the end of the last client may add another.
  // The release comes right after the first import, so neither the refused busids nor the busy
  // attempt was reported.
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told[0], (std::pair<std::string, std::string>{"1-3", "127.0.0.1"}));
  EXPECT_EQ(told[1], (std::pair<std::string, std::string>{"1-3", ""}));
}

TEST_F(UsbipServerTest, DeviceListHasTheBoundDevicesOnly) {
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    ClientOptions options;
    auto list = co_await UsbipClient::listDevices(ex, "127.0.0.1", server->port(), options);
    CO_ASSERT_TRUE(list);
    std::set<std::string> ids;
    for (const auto& d : *list) ids.insert(d.busid);
    EXPECT_EQ(ids, (std::set<std::string>{"1-1", "1-2", "1-3"}));
    server->stop();
  });
}

TEST_F(UsbipServerTest, FullEnumerationOfEachDevice) {
  struct Case {
    std::string busid;
    uint16_t vendor;
    std::string product;
    uint8_t interfaceClass;
    bool storage;
  };
  // Class 0x08 is mass storage, 0x03 is HID and 0xff is vendor specific.
  const Case cases[] = {
      {"1-1", 0x0781, "Cruzer Blade", 0x08, true},
      {"1-2", 0x046d, "USB Keyboard", 0x03, false},
      {"1-3", 0x1209, "Loopback", 0xff, false},
  };
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    for (const auto& c : cases) {
      auto client = co_await import(*server, c.busid);
      CO_ASSERT_TRUE(client);
      auto d = co_await enumerate(**client, kLimit);
      CO_ASSERT_TRUE(d);
      EXPECT_EQ(d->idVendor, c.vendor) << c.busid;
      EXPECT_EQ(d->product, c.product) << c.busid;
      CO_ASSERT_TRUE(d->configuration.interfaces.size() == 1);
      EXPECT_EQ(d->configuration.interfaces[0].interfaceClass, c.interfaceClass) << c.busid;
      EXPECT_EQ(d->massStorage().has_value(), c.storage) << c.busid;
      // Reads the state on the server's side: enumerate must have selected configuration 1 there,
      // not just read descriptors.
      EXPECT_EQ(server->device(c.busid)->configuration(), 1) << c.busid;
      // SET_INTERFACE to the only alternate setting passes; another one stalls.
      EXPECT_FALSE(co_await (*client)->controlOut({0x01, 11, 0, 0, 0}, {}, kLimit));
      auto bad = co_await (*client)->controlOut({0x01, 11, 1, 0, 0}, {}, kLimit);
      // 32 is EPIPE on Linux, the status USB/IP carries for a stall.
      EXPECT_TRUE(bad && bad.sysCode() == 32) << c.busid;
    }
    // The keyboard's HID report descriptor is fetched from its interface.
    auto kb = co_await import(*server, "1-2");
    CO_ASSERT_TRUE(kb);
    // GET_DESCRIPTOR to interface 0: 0x2200 is type 0x22, report, with index 0. Asking for 256
    // bytes is fine, since a shorter answer ends the transfer.
    auto report = co_await (*kb)->controlIn({0x81, 6, 0x2200, 0, 256}, kLimit);
    CO_ASSERT_TRUE(report);
    EXPECT_EQ(report->size(), 63u);
    server->stop();
  });
}

TEST_F(UsbipServerTest, UnlinkEndsAPendingUrbAndTheDeviceGoesOn) {
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    auto client = co_await import(*server, "1-2");
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(!co_await (*client)->controlOut({0x00, 9, 1, 0, 0}, {}, kLimit));
    auto& c = **client;

    // Shared by the two coroutines below: submit's callback stores the sequence number, and
    // unlinkIt reads it after its pause. Read too early, it would still be 0.
    uint32_t seq = 0;
    UrbRequest interruptIn{.endpoint = 1, .in = true, .length = 8};
    auto unlinkIt = [&]() -> Task<Result<int32_t>> {
      co_await pause(20ms);  // the keyboard has no key to report, so the URB waits
      co_return co_await c.unlink(seq, kLimit);
    };
    auto [waited, unlinked] = co_await (c.submit(interruptIn, kLimit, [&](uint32_t s) { seq = s; }) && unlinkIt());
    CO_ASSERT_TRUE(waited && unlinked);
    EXPECT_EQ(*unlinked, kStatusUnlinked);
    EXPECT_EQ(waited->status, kStatusUnlinked);

    // A key typed now goes to the next URB, not to the unlinked one.
    static_cast<KeyboardDevice*>(server->device("1-2"))->typeText("a");
    auto key = co_await c.submit(interruptIn, kLimit);
    CO_ASSERT_TRUE(key);
    // Byte 0 holds the modifiers, none here, and byte 2 the first key: HID usage 4 is the letter
    // a.
    EXPECT_EQ(key->data, (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
    // Unlinking a URB that already completed answers 0.
    auto late = co_await c.unlink(key->seqnum, kLimit);
    CO_ASSERT_TRUE(late);
    EXPECT_EQ(*late, 0);
    server->stop();
  });
}

// Imports by hand and returns the open socket, so a test controls each byte sent afterwards.
// Reading the reply header and the device record in full leaves the stream at the start of the URB
// phase.
Task<Tcp::socket> rawImport(UsbipServer& server, const std::string& busid) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = co_await dialTcp(ex, "127.0.0.1", server.port(), kLimit);
  EXPECT_TRUE(sock);
  EXPECT_FALSE(co_await writeAll(*sock, encodeImportRequest(busid), kLimit));
  Bytes reply(kOpHeaderSize + kDeviceRecordSize);
  EXPECT_FALSE(co_await readExact(*sock, reply, kLimit));
  EXPECT_EQ(be32(&reply[4]), kImportOk);
  co_return std::move(*sock);
}

// Builds an OUT submit whose length field is taken from the data. A test that sends only a prefix
// of the frame therefore still announces the full size.
Bytes submitFrame(uint32_t seqnum, uint8_t endpoint, ByteView out, SetupPacket setup = {}) {
  UrbHeader h{.command = kCmdSubmit, .seqnum = seqnum, .direction = kDirOut, .endpoint = endpoint,
              .length = static_cast<int32_t>(out.size()), .setup = setup.encode()};
  auto head = encodeUrbHeader(h);
  Bytes frame(head.begin(), head.end());
  frame.insert(frame.end(), out.begin(), out.end());
  return frame;
}

TEST_F(UsbipServerTest, ClientLeavingMidTransferFreesTheDevice) {
  CommandBlock write{.tag = 1, .dataLength = 65536, .dataIn = false, .cdbLength = 10};
  // Bytes 7 and 8 hold the block count: 128 blocks of 512 bytes are the 65536 announced in the
  // wrapper.
  write.cdb = {scsi::kWrite10, 0, 0, 0, 0, 0, 0, 0, 128, 0};
  struct Case {
    const char* busid;
    std::vector<Bytes> before;  // frames the device takes whole first
  };
  const Case cases[] = {
      {"1-3", {}},
      // Configured, then a WRITE(10) of 64 KiB announced: the device waits in its data phase.
      {"1-1", {submitFrame(1, 0, {}, {0x00, 9, 1, 0, 0}), submitFrame(2, 1, encodeCbw(write))}},
  };
  // The next importer finds the device as new: the flash drive takes a command wrapper as one
  // again, not as the rest of the data the last client never sent.
  auto serves = [](UsbipClient& c, const std::string& busid) -> Task<bool> {
    if (busid != "1-1") co_return co_await echoes(c, "still serving");
    auto device = co_await enumerate(c, kLimit);
    if (!device || !device->massStorage()) co_return false;
    BotInitiator disk(c, device->massStorage()->in, device->massStorage()->out, kLimit);
    auto capacity = co_await disk.readCapacity();
    auto block = co_await disk.read(0, 1);
    co_return capacity && capacity->blocks == 2048 && block && block->size() == 512;
  };
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    for (const auto& c : cases) {
      // An OUT transfer announced with 64 KiB whose client goes after 1000 bytes, twice.
      for (int round = 0; round < 2; ++round) {
        auto sock = co_await rawImport(*server, c.busid);
        Bytes frames;
        for (const auto& f : c.before) frames.insert(frames.end(), f.begin(), f.end());
        Bytes partial = submitFrame(3, 1, Bytes(65536, 0xab));
        // The header announces 65536 bytes but only 1000 follow, so 64536 are still due when the
        // socket closes.
        frames.insert(frames.end(), partial.begin(), partial.begin() + kUrbHeaderSize + 1000);
        CO_ASSERT_TRUE(!co_await writeAll(sock, frames, kLimit));
        sock.close();
        co_await pause(50ms);
        EXPECT_EQ(server->clientOf(c.busid), "") << c.busid << " round " << round;
      }
      auto client = co_await import(*server, c.busid);
      CO_ASSERT_TRUE(client);
      EXPECT_TRUE(co_await serves(**client, c.busid)) << c.busid;
    }
    server->stop();
  });
}

TEST_F(UsbipServerTest, MalformedRequestsCloseOnlyThatConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool afterImport;
  };
  // Encodes a bare header with no payload, so the server has to decide from the fields alone; in
  // the 2 GiB case it must give up without waiting for the data.
  auto header = [](UrbHeader h) {
    auto raw = encodeUrbHeader(h);
    return Bytes(raw.begin(), raw.end());
  };
  // The flag picks the phase: URB headers need an imported device, while the last two cases are
  // operation headers sent on a fresh connection. Of those, one pairs version 0x0111 with the
  // unknown code 0x8099, the other pairs the import code 0x8003 with version 0x0200.
  const Case cases[] = {
      {"unknown command", header({.command = 9, .seqnum = 1}), true},
      {"reply sent by a client", header({.command = kRetSubmit, .seqnum = 1}), true},
      {"direction 5", header({.command = kCmdSubmit, .seqnum = 1, .direction = 5, .endpoint = 1}), true},
      {"endpoint 16", header({.command = kCmdSubmit, .seqnum = 1, .direction = 1, .endpoint = 16}), true},
      {"2 GiB transfer", header({.command = kCmdSubmit, .seqnum = 1, .direction = 0, .endpoint = 1, .length = 0x7fffffff}), true},
      {"ISO packet flood", header({.command = kCmdSubmit, .seqnum = 1, .direction = 1, .endpoint = 1, .length = 8, .numberOfPackets = 100000}), true},
      {"unknown operation", Bytes{0x01, 0x11, 0x80, 0x99, 0, 0, 0, 0}, false},
      {"wrong version", Bytes{0x02, 0x00, 0x80, 0x03, 0, 0, 0, 0}, false},
  };
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    for (const auto& c : cases) {
      std::optional<Tcp::socket> sock;
      if (c.afterImport) {
        sock.emplace(co_await rawImport(*server, "1-3"));
      } else {
        auto dialed = co_await dialTcp(ex, "127.0.0.1", server->port(), kLimit);
        CO_ASSERT_TRUE(dialed);
        sock.emplace(std::move(*dialed));
      }
      EXPECT_FALSE(co_await writeAll(*sock, c.bytes, kLimit)) << c.name;
      std::array<uint8_t, 1> one{};
      // No reply may come: reading a single byte has to end with the stream closed or reset. A
      // reset is possible when the server closes with bytes still unread.
      Error end = co_await readExact(*sock, one, kLimit);
      EXPECT_TRUE(end.is(kStreamEnded) || end.sysCode() == ECONNRESET) << c.name << ": " << end.message();
      co_await pause(10ms);
      // Also checks that the import ended with the connection; the next rawImport of 1-3 depends
      // on it.
      EXPECT_EQ(server->clientOf("1-3"), "") << c.name;
    }
    auto client = co_await import(*server, "1-3");
    CO_ASSERT_TRUE(client);
    EXPECT_TRUE(co_await echoes(**client, "server is up"));
    server->stop();
  });
}

TEST_F(UsbipServerTest, DetachDropsTheClient) {
  // Lives outside the coroutine because the server reads it through the keepClient callback.
  bool keep = true;
  options_.keepClient = [&](const std::string&) { return keep; };
  options_.keepClientPoll = 10ms;
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    auto client = co_await import(*server, "1-3");
    CO_ASSERT_TRUE(client);
    // Leaves room for about three polls at 10 ms, all answering true, so the client must still be
    // connected.
    co_await pause(30ms);
    EXPECT_FALSE((*client)->closed());
    keep = false;
    // Bounds the wait to 2 s: index 0 means waitClosed finished first, 1 would mean the timer did.
    asio::steady_timer guard(ex, 2s);
    auto r = co_await ((*client)->waitClosed() || guard.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(server->clientOf("1-3"), "");
    // The direct form does the same.
    keep = true;
    auto again = co_await import(*server, "1-3");
    CO_ASSERT_TRUE(again);
    // Needs no change of keep, which is true again, so the poll cannot be what ends this
    // connection.
    server->detach("1-3");
    EXPECT_TRUE(co_await (*again)->waitClosed());  // ended by the detach
    server->stop();
  });
}

TEST_F(UsbipServerTest, TraceLogsEveryUrbOnBothEnds) {
  options_.traceDir = dir_.string();
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto server = start(ex);
    CO_ASSERT_TRUE(server);
    ClientOptions traced{.traceDir = dir_.string()};
    auto client = co_await importWith(*server, "1-3", traced);
    CO_ASSERT_TRUE(client);
    EXPECT_TRUE(co_await echoes(**client, "traced"));
    (*client)->close();
    co_await pause(30ms);
    server->stop();
  });
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    // The directory is also the place for the disk image, so other files are skipped.
    if (entry.path().extension() != ".trace") continue;
    ++files;
    std::ifstream f(entry.path());
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Sequence number 1 went to SET_CONFIGURATION, so the OUT is 2 and the IN is 3; len is 6 for
    // the six letters echoed.
    EXPECT_NE(all.find("submit seq=2 ep=1 dir=out len=6"), std::string::npos) << all;
    EXPECT_NE(all.find("return seq=3 ep=1 dir=in len=6 status=0"), std::string::npos) << all;
  }
  // One file from the server and one from the client; the loop has looked for the same lines in
  // both.
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace dorv::usbipsim
