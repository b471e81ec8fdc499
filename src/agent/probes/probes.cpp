#include "agent/probes/probes.h"

#include "agent/lan/hello_line.h"
#include "agent/probes/probe_dial.h"
#include "base/clock.h"
#include "base/log.h"
#include "proto/catalogue.h"
#include "proto/codec.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRunning = 8;
constexpr auto kProbeLimit = 5s;

// Holds one of the slots counted in `running` for as long as it lives.
class Slot {
 public:
  explicit Slot(std::atomic<int>& running) : running_(running) {
    taken_ = running_.fetch_add(1) + 1 <= kMaxRunning;
    if (!taken_) running_.fetch_sub(1);
  }
  ~Slot() {
    if (taken_) running_.fetch_sub(1);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

}  // namespace

Probes::Probes(asio::any_io_executor executor, Send send)
    : send_(std::move(send)), tasks_(std::move(executor), "neighbour probes") {}

std::vector<std::pair<std::string, Handler>> Probes::handlers() {
  Handler expect = [this](Context, proto::Msg m) -> Task<void> {
    expectProbe(m.Token);
    co_return;
  };
  Handler ask = [this](Context ctx, proto::Msg m) { return onProbeAsk(std::move(ctx), std::move(m)); };
  return {{std::string(proto::type::kProbeExpect), std::move(expect)},
          {std::string(proto::type::kProbeAsk), std::move(ask)}};
}

Task<void> Probes::stopped() { co_await tasks_.join(); }

void Probes::addTo(lan::ListenerHooks& hooks) {
  hooks.takeProbe = [this](const std::string& token) { return takeProbe(token); };
  hooks.probeReceived = [this](std::string token) { return probeReceived(std::move(token)); };
}

void Probes::expectProbe(const std::string& hash) { expected_.expect(hash); }

bool Probes::takeProbe(const std::string& token) { return expected_.take(token); }

Task<void> Probes::probeReceived(std::string token) {
  proto::Msg m;
  m.Type = proto::type::kProbeResult;
  m.Body = proto::encode(proto::ProbeResult{.Token = std::move(token), .OK = true});
  co_await send_(std::move(m));
}

Task<void> Probes::onProbeAsk(Context ctx, proto::Msg m) {
  auto ask = proto::decodeProbeAsk(m.Body);
  if (!ask || !lan::isLanHex(ask->Token) || ask->Port < 1 || ask->Port > 65535 ||
      ask->Cert.size() != 64) {
    co_return;
  }
  Slot slot(running_);
  if (!slot.taken()) co_return;
  probes::ProbeTarget target{ask->Addrs, ask->Port, ask->Cert, ask->Token};
  auto limited = ctx.withDeadline(timing::now() + kProbeLimit);
  if (!co_await probes::probeDial(limited, std::move(target), tasks_)) {
    log::debug("neighbor check: no direct connection", {{"peer", ask->Peer}});
  }
}

}  // namespace dorv::agent
