// The importer's LAN dial against listeners on loopback: this agent's pinned certificate,
// another agent's, a VPN route and a plain one, and offers that allow no dial at all.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "agent/lan/dial.h"
#include "integration/agent_lan/lan_fixture.h"

namespace dorv::agent::lan::testing {
namespace {

using namespace std::chrono_literals;

// Outcome of one dial, copied out of the coroutine so that the test thread can check it. An empty
// reason alone is no proof of a connection, since an empty offer gives one too; a greeting is.
struct Dialled {
  std::string reason;
  std::string greeting;  // what the chosen listener wrote
  int64_t rttMicros = 0;
};

class Dialling : public LanWorld {
 protected:
  // The key is the same for each offer; a test that needs a mismatch registers another key at the
  // listener. The port is 16 bits wide here, so a larger one has to be set on the returned offer.
  proto::Lan offer(const std::vector<std::string>& addrs, uint16_t port, const std::string& fp) {
    proto::Lan lan;
    lan.Key = kKey;
    lan.Addrs = addrs;
    lan.Port = port;
    lan.Cert = fp;
    return lan;
  }

  // Blocks the calling thread until the coroutine on io_ has set the result, so it must not be
  // called from the thread that runs io_: that would wait for itself. By default no address counts
  // as a VPN route.
  Dialled dial(proto::Lan lan, RouteTest routes = [](const std::string&) { return false; }) {
    std::promise<Dialled> result;
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          auto dialled = co_await lanDial(ctx_, kSession, lan, routes, tasks_);
          Dialled out{dialled.reason, "", dialled.rttMicros};
          if (dialled.conn) {
            std::array<uint8_t, 64> buf{};
            std::span<uint8_t> room(buf);
            // A single read of at most 64 bytes. If it fails, the greeting stays empty and the
            // caller's comparison with the listener's greeting fails.
            auto n = co_await dialled.conn->readSome(room);
            if (n) out.greeting = std::string(asText(ByteView(buf.data(), *n)));
            // Closed before the result is set, so a test that waits for settled() afterwards is
            // not held up by this connection.
            dialled.conn->close();
          }
          // Has to come last: it wakes the waiting thread, whose return ends the promise, the
          // offer and the route test captured by reference.
          result.set_value(out);
        },
        asio::detached);
    return result.get_future().get();
  }
};

TEST_F(Dialling, ThePinnedCertificateAndTheKeyGiveTheSessionsStream) {
  auto& a = listen("127.0.0.1", 0, "A");
  a.addExport(kSession, kKey);
  auto got = dial(offer({"127.0.0.1"}, a.port(), a.cert().fingerprint));
  EXPECT_EQ(got.reason, "");
  EXPECT_EQ(got.greeting, a.greeting());
  // At least 1, because 0 is also what the field holds when nothing was measured.
  EXPECT_GE(got.rttMicros, 1);
  auto chosen = logs_->withMessage("LAN direct address");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(chosen[0], "addr")),
            "127.0.0.1:" + std::to_string(a.port()));
}

// Session and key are right, so the pinned fingerprint alone can make this dial fail.
TEST_F(Dialling, AnotherAgentsCertificateIsRefused) {
  auto& other = listen("127.0.0.1", 0, "other");
  other.addExport(kSession, kKey);
  auto pinnedElsewhere = makeCertificate();
  auto got = dial(offer({"127.0.0.1"}, other.port(), pinnedElsewhere->fingerprint));
  EXPECT_EQ(got.reason, "LAN: not the certificate the server pinned");
  EXPECT_EQ(other.served(), 0);
}

TEST_F(Dialling, AnAddressWithAnotherAgentsCertificateLosesToTheRightOne) {
  auto& right = listen("127.0.0.1", 0, "right");
  // Takes the port of the first listener, because an offer carries one port for all its addresses.
  // The wrong address is also offered first, so the order of the list cannot explain the right
  // one's win.
  auto& wrong = listen("127.0.0.2", right.port(), "wrong");
  right.addExport(kSession, kKey);
  wrong.addExport(kSession, kKey);
  auto got = dial(offer({"127.0.0.2", "127.0.0.1"}, right.port(), right.cert().fingerprint));
  EXPECT_EQ(got.reason, "");
  EXPECT_EQ(got.greeting, right.greeting());
  EXPECT_EQ(wrong.served(), 0);
}

// The certificate matches, so the dial gets as far as the key, and the refusal names the address
// that gave it.
TEST_F(Dialling, AWrongKeyIsRefusedByTheListener) {
  auto& a = listen();
  a.addExport(kSession, std::string(64, '9'));
  auto got = dial(offer({"127.0.0.1"}, a.port(), a.cert().fingerprint));
  EXPECT_EQ(got.reason, "LAN: 127.0.0.1:" + std::to_string(a.port()) + " refused the key");
}

class PathChoice : public Dialling, public ::testing::WithParamInterface<std::string> {};

// Both addresses reach this agent; whichever answers first, the one outside the VPN is kept.
TEST_P(PathChoice, TheAddressOutsideTheVpnWins) {
  const std::string vpnIp = GetParam();
  auto& one = listen("127.0.0.1", 0, "one");
  // Shares the certificate of the first listener. With its own it would fail the pin, and the
  // route would no longer decide between the two.
  auto& two = listen("127.0.0.2", one.port(), "two", one.cert());
  one.addExport(kSession, kKey);
  two.addExport(kSession, kKey);
  auto got = dial(offer({"127.0.0.1", "127.0.0.2"}, one.port(), one.cert().fingerprint),
                  [vpnIp](const std::string& ip) { return ip == vpnIp; });
  EXPECT_EQ(got.reason, "");
  EXPECT_EQ(got.greeting, (vpnIp == "127.0.0.1" ? two : one).greeting());
  auto chosen = logs_->withMessage("LAN direct address");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_FALSE(std::get<bool>(*dorv::testing::LogCapture::attr(chosen[0], "vpn")));
  // Polled, as the losing connection may still be closing when the dial returns.
  EXPECT_TRUE(within(3s, [&] { return settled(); })) << "the loser was closed";
}

// The offered order stays the same, so the VPN address comes first in one run and last in the
// other.
INSTANTIATE_TEST_SUITE_P(VpnOn, PathChoice, ::testing::Values("127.0.0.1", "127.0.0.2"));

TEST_F(Dialling, SixteenOfTwentyOfferedAddressesAreTried) {
  auto& all = listen("", 0, "all");
  all.addExport(kSession, kKey);
  std::vector<std::string> addrs;
  for (int i = 1; i <= 20; ++i) addrs.push_back("127.0.0." + std::to_string(i));
  // Makes 21 entries with an unusable one in front. The expected count of 16 means it takes none
  // of the 16 places; a cut before parsing would leave 15.
  addrs.insert(addrs.begin(), "not-an-address");
  auto got = dial(offer(addrs, all.port(), all.cert().fingerprint));
  EXPECT_EQ(got.reason, "");
  EXPECT_EQ(got.greeting, all.greeting());
  auto chosen = logs_->withMessage("LAN direct address");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(*dorv::testing::LogCapture::attr(chosen[0], "tried")), 16);
  // All come from one host, so the listener admits four at a time; whatever it accepted beyond
  // the chosen one was closed by the dialer.
  EXPECT_TRUE(within(3s, [&] { return settled(); }));
}

// Listens and never answers: the kernel completes the TCP connection, the TLS handshake waits.
class SilentPeer {
 public:
  SilentPeer(asio::io_context& io, const std::string& ip, uint16_t port) : acceptor_(io) {
    asio::ip::tcp::endpoint at(asio::ip::make_address(ip), port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
  }
  // Asks the socket, since a peer bound to port 0 learns its real port from the system.
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(Dialling, AddressesSilentForTwoSecondsAreNamedInTheReason) {
  SilentPeer one(io_, "127.0.0.1", 0);
  SilentPeer two(io_, "127.0.0.2", one.port());
  const std::string port = std::to_string(one.port());
  // Taken before the dial starts. The clock moves only by advance(), so the dial's own two-second
  // limit falls on exactly this time.
  const auto limit = clock_->now() + 2s;
  auto dialled = std::async(std::launch::async, [&] { return dial(offer({"127.0.0.1", "127.0.0.2"}, one.port(),
                                                                           std::string(64, 'c'))); });
  // The clock may move only once the dial's timer is set. Advanced earlier, the dial would start
  // at 2 s, wait for 4 s and never end.
  ASSERT_TRUE(within(5s, [&] { return clock_->pendingAt(limit); }));
  clock_->advance(2s);
  EXPECT_EQ(dialled.get().reason, "LAN: no answer within 2 s from 127.0.0.1:" + port + ", 127.0.0.2:" + port);
}

// The chosen connection lives as long as the context it was dialled for, even while idle.
TEST_F(Dialling, TheConnectionClosesWhenItsContextEnds) {
  auto& a = listen();
  a.addExport(kSession, kKey);
  // Keeps the listener from ending the connection itself, so that the end seen below comes from
  // the context.
  a.holdOpen = true;
  const Context life = ctx_.withCancel();
  const proto::Lan lan = offer({"127.0.0.1"}, a.port(), a.cert().fingerprint);
  std::promise<std::string> ended;  // how the read after the end ended
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        RouteTest routes = [](const std::string&) { return false; };
        auto dialled = co_await lanDial(life, kSession, lan, routes, tasks_);
        if (!dialled.conn) {
          ended.set_value("not dialled: " + dialled.reason);
          co_return;
        }
        std::vector<uint8_t> buf(64);
        std::span<uint8_t> room(buf);
        // Takes the greeting out of the stream first, so that the read after the cancel finds no
        // data waiting.
        auto greeting = co_await dialled.conn->readSome(room);
        EXPECT_TRUE(greeting.ok());
        life.cancel();
        auto after = co_await dialled.conn->readSome(room);
        ended.set_value(after ? "read on" : after.error().message());
      },
      asio::detached);
  auto result = ended.get_future();
  const bool closed = result.wait_for(5s) == std::future_status::ready;
  // Ends the pending read from the listener's side; otherwise result.get() below would block for
  // good instead of letting the test fail.
  if (!closed) a.dropHeld(io_.get_executor());
  EXPECT_TRUE(closed) << "the connection outlived its context";
  EXPECT_EQ(result.get(), net::kClosed.message());
}

struct OfferCase {
  std::string name;
  std::function<void(proto::Lan&)> change;
  std::string reason;
};

class Offers : public Dialling, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(Offers, NoDialWithoutAUsableOffer) {
  // A complete offer to start from: each case changes it, and the reason shows which check stopped
  // the dial.
  auto lan = offer({"127.0.0.1"}, 1, std::string(64, 'c'));
  GetParam().change(lan);
  EXPECT_EQ(dial(lan).reason, GetParam().reason);
  EXPECT_TRUE(logs_->withMessage("LAN direct address").empty());
}

// Port 70000 cut to 16 bits would be 4464, a valid port, so the check must see the full number.
INSTANTIATE_TEST_SUITE_P(
    Reasons, Offers,
    ::testing::Values(
        OfferCase{"NothingOffered", [](proto::Lan& l) { l = proto::Lan{}; }, ""},
        OfferCase{"ServersExplanation",
                  [](proto::Lan& l) {
                    l.Key.clear();
                    // Without a key, the server's own explanation becomes the reason word for
                    // word, with no "LAN: " put before it.
                    l.Err = "LAN_OFF: different networks";
                  },
                  "LAN_OFF: different networks"},
        OfferCase{"PortZero", [](proto::Lan& l) { l.Port = 0; }, "LAN: bad listener info"},
        OfferCase{"Port70000", [](proto::Lan& l) { l.Port = 70000; }, "LAN: bad listener info"},
        OfferCase{"NoCertificate", [](proto::Lan& l) { l.Cert.clear(); }, "LAN: bad listener info"},
        OfferCase{"NoAddressParses", [](proto::Lan& l) { l.Addrs = {"pc-b.local", ""}; },
                  "LAN: no address"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dorv::agent::lan::testing
