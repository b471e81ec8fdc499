// The server's neighbour probes: which computers are asked to probe which, what each is told,
// and what an answer, a false answer or silence records.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "proto/probe_token.h"
#include "server/core/probes.h"
#include "support/run_task.h"

namespace dorv::server {
namespace {

using namespace std::chrono_literals;
using dorv::testing::runTask;

struct Sent {
  std::string machine;
  proto::Msg msg;
};

// A Lan of "ok" marks the computer as one that can be probed; a test that needs a failed listener
// overwrites that field afterwards.
proto::Info listening(std::string cert, std::string addr, int port = 3242) {
  proto::Info info;
  info.Lan = "ok";
  info.LanCert = std::move(cert);
  info.LanAddrs = {std::move(addr)};
  info.LanPort = port;
  return info;
}

class Probes : public ::testing::Test {
 protected:
  // runTask drives the coroutine to its end, so everything this hello sends is already in `sent`
  // when the helper returns.
  void hello(const std::string& machine, const std::string& account, const proto::Info& info) {
    runTask([&](auto) { return probes.hello(machine, account, info); });
  }
  std::vector<Sent> to(const std::string& machine, std::string_view type) const {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.machine == machine && s.msg.Type == type) out.push_back(s);
    }
    return out;
  }
  proto::ProbeAsk askOf(const std::string& prober) const {
    auto asks = to(prober, proto::type::kProbeAsk);
    EXPECT_EQ(asks.size(), 1u);
    // ASSERT cannot be used in a function that returns a value, so a missing ask is reported by
    // the EXPECT and an empty one returned instead of indexing an empty vector.
    return asks.empty() ? proto::ProbeAsk{} : *proto::decodeProbeAsk(asks[0].msg.Body);
  }
  void answer(const std::string& from, const std::string& token, bool ok = true) {
    proto::Msg m;
    m.Type = proto::type::kProbeResult;
    // The body carries only the token and the outcome; who is answering is known from `from`
    // alone.
    m.Body = proto::encode(proto::ProbeResult{.Token = token, .OK = ok});
    probes.result(from, m);
  }

  // Members are built in order and destroyed in reverse, so the manual clock and `sent` exist
  // before `probes` and outlive it.
  timing::ScopedManualClock clock;
  std::vector<Sent> sent;
  NeighbourProbes probes{[this](const std::string& machine, const proto::Msg& msg) -> Task<Error> {
    sent.push_back({machine, msg});
    // An empty Error tells the probes that the send succeeded.
    co_return Error();
  }};
  const std::string certA = std::string(64, 'a'), certB = std::string(64, 'b');
};

TEST_F(Probes, TwoComputersOfAnAccountProbeEachOtherWithTheOthersListener) {
  hello("A", "acc", listening(certA, "198.18.0.1"));
  EXPECT_TRUE(sent.empty()) << "no neighbour yet";
  // Port 4000 differs from the default 3242, so swapped listener details would show in the asks
  // below.
  hello("B", "acc", listening(certB, "198.18.0.2", 4000));

  auto aProbesB = askOf("A");
  EXPECT_EQ(aProbesB.Peer, "B");
  EXPECT_EQ(aProbesB.Addrs, std::vector<std::string>{"198.18.0.2"});
  EXPECT_EQ(aProbesB.Port, 4000);
  EXPECT_EQ(aProbesB.Cert, certB);
  auto bProbesA = askOf("B");
  EXPECT_EQ(bProbesA.Cert, certA);
  EXPECT_EQ(bProbesA.Port, 3242);
  // Each probed side is told only the hash, and before its prober hears of the token.
  ASSERT_EQ(to("B", proto::type::kProbeExpect).size(), 1u);
  EXPECT_EQ(to("B", proto::type::kProbeExpect)[0].msg.Token, proto::ProbeTokenHash(aProbesB.Token));
  EXPECT_EQ(to("A", proto::type::kProbeExpect)[0].msg.Token, proto::ProbeTokenHash(bProbesA.Token));
  EXPECT_EQ(sent[0].machine, "B");
  EXPECT_EQ(sent[0].msg.Type, proto::type::kProbeExpect);
  EXPECT_GE(aProbesB.Token.size(), 32u);
}

TEST_F(Probes, OnlyListeningComputersOfOneAccountAreProbed) {
  hello("A", "acc", listening(certA, "198.18.0.1"));
  hello("X", "other", listening(certB, "198.18.0.2"));
  hello("N", "", listening(certB, "198.18.0.3"));
  auto down = listening(certB, "198.18.0.4");
  // Account, certificate and address would all do, so the Lan text alone keeps D out.
  down.Lan = "port 3242 busy";
  hello("D", "acc", down);
  EXPECT_TRUE(sent.empty());
  // Gone computers are not asked either.
  hello("B", "acc", listening(certB, "198.18.0.5"));
  // B's hello has just set off probes between A and B; clearing them leaves only what C's arrival
  // causes.
  sent.clear();
  probes.gone("A");
  hello("C", "acc", listening(certB, "198.18.0.6"));
  EXPECT_TRUE(to("A", proto::type::kProbeAsk).empty());
  EXPECT_EQ(to("B", proto::type::kProbeAsk).size(), 1u);
}

TEST_F(Probes, AnUnchangedListenerIsNotProbedAgain) {
  hello("A", "acc", listening(certA, "198.18.0.1"));
  hello("B", "acc", listening(certB, "198.18.0.2"));
  sent.clear();
  hello("B", "acc", listening(certB, "198.18.0.2"));
  EXPECT_TRUE(sent.empty());
  // Only the address differs from the previous hello, and that is enough for A to be asked once
  // more.
  hello("B", "acc", listening(certB, "198.18.0.9"));
  EXPECT_EQ(to("A", proto::type::kProbeAsk).size(), 1u) << "a new address";
}

TEST_F(Probes, TheProbedSidesAnswerOrItsSilenceIsRecorded) {
  hello("A", "acc", listening(certA, "198.18.0.1"));
  hello("B", "acc", listening(certB, "198.18.0.2"));
  const std::string aToB = askOf("A").Token, bToA = askOf("B").Token;
  // The answer has three states: nullopt while nothing is settled, then true or false.
  EXPECT_EQ(probes.reaches("A", "B"), std::nullopt);

  answer("A", aToB);  // the prober cannot vouch for itself
  EXPECT_EQ(probes.reaches("A", "B"), std::nullopt);
  // The token went to A in the clear and to B only as a hash, so B can name it only after A has
  // reached it.
  answer("B", aToB);
  EXPECT_EQ(probes.reaches("A", "B"), true);
  // Both probes began at the same manual time, so 44 s is still within the wait and one more
  // second, 45 in all, turns silence into false.
  clock->advance(44s);
  EXPECT_EQ(probes.reaches("B", "A"), std::nullopt) << "still awaited";
  clock->advance(1s);
  EXPECT_EQ(probes.reaches("B", "A"), false);
  // B's token now comes from the right side, but the recorded false stands.
  answer("A", bToA);
  EXPECT_EQ(probes.reaches("B", "A"), false) << "too late";
}

}  // namespace
}  // namespace dorv::server
