#pragma once

// The self-update's part of the running agent: it takes the releases the server offers
// ("agent.update"), waits until no device is in use (or it is told to go ahead), fetches the
// new build beside the running one, swaps them, hands the sessions to the server
// ("agent.restarting") and restarts. A connection proves a newly installed build healthy.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/control/agent.h"
#include "agent/update/healthy.h"
#include "agent/update/workload.h"
#include "base/clock.h"
#include "base/result.h"

namespace dorv::agent::update {

// Fetches `url` into `destination` and checks its digest; leaves no file after an error.
using Download = std::function<Task<Error>(Context, std::string url, std::string destination,
                                           std::string sha256)>;

struct UpdateSetup {
  std::string version;     // the running build's
  std::string releaseKey;  // what offered manifests must be signed with
  std::function<Result<std::string>()> exePath;  // the running agent's own file
  Download download;       // downloadVerified after the rehost unless a test replaces it
  const HealthySignal* healthy = &processHealthy();

  // This build's version and release key, downloads through `agent`'s server.
  static UpdateSetup builtIn(Agent& agent, std::function<Result<std::string>()> exePath);
};

class SelfUpdate final : public Subsystem, public std::enable_shared_from_this<SelfUpdate> {
 public:
  SelfUpdate(Agent& agent, Workload workload, UpdateSetup setup);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> addToHello(proto::Msg& hello) override;

  // An offered release: ignored unless newer, refused unless signed for this platform, else
  // taken.
  Task<void> onUpdate(Context ctx, proto::Manifest manifest);

 private:
  Task<void> take(Context ctx, proto::Manifest manifest);
  Task<void> install(Context ctx, proto::Manifest manifest);
  // True when the install may go on: nothing in use, busy for too long, or forced. With
  // `final`, new sessions are refused from then on.
  Task<bool> waitIdle(Context ctx, bool final, std::string version);
  // Tells the server and flushes imported drives; the process ends right after.
  Task<void> handOver(std::string version);
  Task<int> flushImportsWait(timing::Duration limit);
  Task<void> setUpdPending(std::string version);
  void setRestarting(bool on);
  bool channelUp() const;
  Task<void> onRestartingOK(proto::Msg m);

  Agent& agent_;
  const Workload workload_;
  const UpdateSetup setup_;
  // "Install now", room for one; and the body of the server's "agent.restarting.ok".
  asio::experimental::concurrent_channel<void(boost::system::error_code)> updForce_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> restartAck_;

  mutable std::mutex mu;  // never held across a wait, a download or a send
  bool updating_ = false;                           // (lock)
  std::string updVer_;                              // (lock) the version being installed
  Context updStop_ = Context::background();         // (lock) ends that install
  Context updDone_ = Context::background();         // (lock) ends when that install has ended
  bool updForced_ = false;                          // (lock)
  bool restarting_ = false;                         // (lock)
  std::string updPending_;                          // (lock) waits because devices are in use
  std::optional<timing::TimePoint> updBusySince_;   // (lock) last seen idle, or the first check
  std::optional<timing::TimePoint> lastWaitLog_;    // (lock)
  std::optional<Context> connection_;               // (lock) the control connection, once up
};

}  // namespace dorv::agent::update
