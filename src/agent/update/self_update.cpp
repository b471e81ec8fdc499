/*
 * Receives release offers from the server and runs one install at a time. An offer passes the
 * version comparison and the manifest checks, then take() claims the single install slot, awaits
 * install() and frees the slot. The slot's fields are shared under `mu`, while go-aheads and the
 * server's restart answer travel through channels with room for one. A newer offer cancels the
 * install in the slot and waits for its end; another offer arriving meanwhile can only pass on its
 * force flag.
 */
#include "agent/update/self_update.h"

#include "agent/update/download.h"
#include "agent/update/manifest_check.h"
#include "proto/version_order.h"
#include "base/log.h"
#include "base/with_context.h"
#include "proto/build_settings.h"
#include "proto/catalogue.h"

namespace dorv::agent::update {

UpdateSetup UpdateSetup::builtIn(Agent& agent, std::function<Result<std::string>()> exePath) {
  UpdateSetup setup;
  setup.version = std::string(proto::kVersion);
  setup.releaseKey = std::string(builtinReleaseKey());
  setup.exePath = std::move(exePath);
  // Holds `agent` by reference, so the agent has to outlive the setup and its copies.
  setup.download = [&agent](Context ctx, std::string url, std::string destination,
                            std::string sha256) {
    // A release on one of the maker's hosts comes from the server this agent reaches.
    return downloadVerified(std::move(ctx), agent.rehost(url), std::move(destination), std::move(sha256));
  };
  return setup;
}

SelfUpdate::SelfUpdate(Agent& agent, Workload workload, UpdateSetup setup)
    : agent_(agent),
      workload_(std::move(workload)),
      setup_(std::move(setup)),
      updForce_(agent.executor(), 1),
      restartAck_(agent.executor(), 1) {}

std::vector<std::pair<std::string, Handler>> SelfUpdate::handlers() {
  return {
      {std::string(proto::type::kAgentUpdate),
       [this](Context ctx, proto::Msg m) -> Task<void> {
         if (m.Update) co_await onUpdate(std::move(ctx), std::move(*m.Update));
       }},
      {std::string(proto::type::kAgentRestartingOK),
       [this](Context, proto::Msg m) { return onRestartingOK(std::move(m)); }},
  };
}

void SelfUpdate::connected(Context connection, TaskGroup& /*tasks*/) {
  {
    std::lock_guard lock(mu);
    connection_ = std::move(connection);
  }
  // The server answered: a build on trial has passed.
  setup_.healthy->mark();
}

bool SelfUpdate::channelUp() const {
  std::lock_guard lock(mu);
  // An ended connection stays stored, so having one does not yet mean that the channel is up.
  return connection_ && !connection_->done();
}

Task<void> SelfUpdate::addToHello(proto::Msg& hello) {
  std::lock_guard lock(mu);
  if (hello.Info) hello.Info->UpdatePending = updPending_;
  co_return;
}

Task<void> SelfUpdate::onRestartingOK(proto::Msg m) {
  // Only the hand-over waits for it; an answer nobody waits for is dropped.
  (void)restartAck_.try_send(boost::system::error_code(), std::move(m.Body));
  co_return;
}

Task<void> SelfUpdate::onUpdate(Context ctx, proto::Manifest manifest) {
  // Compared before the signature, so a repeated offer of the running version is dropped without a
  // log line.
  if (!proto::newer(manifest.Version, setup_.version)) co_return;
  if (Error err = verifyManifest(manifest, setup_.releaseKey)) {
    log::warn("update refused", {{"version", manifest.Version}, {"err", err}});
    co_return;
  }
  co_await take(std::move(ctx), std::move(manifest));
}

Task<void> SelfUpdate::take(Context ctx, proto::Manifest manifest) {
  bool force = manifest.Force;
  if (force) log::info("update: install now, devices in use or not", {{"version", manifest.Version}});
  Context child = Context::background();
  Context done = Context::background();
  // Several newer offers may wait for the same install to end. The first to get the lock claims
  // the slot, and the others compare themselves with it on their next round.
  for (;;) {
    Context replaced = Context::background();
    std::string was;
    {
      std::lock_guard lock(mu);
      // Replacement is possible until setRestarting(true); after that the swap may be under way
      // and the install is left to finish. A go-ahead given to the older release carries over to
      // the newer one.
      if (updating_ && !restarting_ && proto::newer(manifest.Version, updVer_)) {
        was = updVer_;
        updStop_.cancel();
        replaced = updDone_;
        force = force || updForced_;
      } else if (updating_) {
        if (force) (void)updForce_.try_send(boost::system::error_code());
        co_return;
      } else {
        updating_ = true;
        updVer_ = manifest.Version;
        child = ctx.withCancel();
        updStop_ = child;
        // Not derived from `ctx`: it has to end when this install has cleaned up, not when it is
        // told to stop, because a replacement starts on it.
        done = Context::background().withCancel();
        updDone_ = done;
        break;
      }
    }
    log::info("update: a newer release replaces the one waiting", {{"was", was}, {"to", manifest.Version}});
    const Error stopped = co_await withContext(ctx, waitDone(replaced));
    if (stopped) co_return;
  }
  // A go-ahead left over from an install that ended before it saw it is not this one's.
  (void)updForce_.try_receive([](boost::system::error_code) {});
  if (force) (void)updForce_.try_send(boost::system::error_code());
  co_await install(child, manifest);
  child.cancel();
  {
    std::lock_guard lock(mu);
    updating_ = false;
    updForced_ = false;
  }
  std::string none;
  co_await setUpdPending(none);
  // Wakes the offers waiting to replace this install. The slot was freed earlier, or they would
  // find this install still in it.
  done.cancel();
}

Task<void> SelfUpdate::setUpdPending(std::string version) {
  bool changed;
  {
    std::lock_guard lock(mu);
    changed = updPending_ != version;
    updPending_ = std::move(version);
  }
  // Sent only on a change, so the repeated passes of waitIdle cause no traffic, and outside the
  // lock, because addToHello takes the same mutex.
  if (changed) co_await agent_.helloIfConnected();
}

void SelfUpdate::setRestarting(bool on) {
  workload_.setRestarting(on);
  std::lock_guard lock(mu);
  restarting_ = on;
}

}  // namespace dorv::agent::update
