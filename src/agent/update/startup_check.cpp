/*
 * Decides the fate of a build that still has its pending marker by waiting up to 180 s for the
 * health signal. The marker goes whether the build is confirmed or rolled back, and stays if the
 * agent is stopped first.
 */
#include "agent/update/startup_check.h"

#include "base/files.h"
#include "base/log.h"
#include "base/offload.h"

namespace dorv::agent::update {

namespace {

using namespace std::chrono_literals;

constexpr auto kHealthWindow = 180s;

}  // namespace

Task<void> StartupCheck(Context ctx, StartupCheckSetup setup) {
  const ReleaseFiles& files = setup.files;
  auto unconfirmed = [&files] { return fileExists(files.pending()); };
  if (!co_await offload(unconfirmed)) co_return;
  const bool healthy = co_await setup.healthy->wait(ctx.withTimeout(kHealthWindow));
  // The window derives from `ctx`, so a false answer has two causes; only while `ctx` is still
  // live did the time run out.
  if (!healthy && ctx.done()) co_return;
  if (healthy) {
    // A marker that stays only costs the next start another check.
    auto confirm = [&files] { (void)removeFile(files.pending()); };
    co_await offload(confirm);
    log::info("update confirmed", {{"version", setup.version}});
    co_return;
  }
  log::error("update failed health check, rolling back", {{"version", setup.version}});
  // The marker goes first, or the restored build would start as one on trial.
  auto rollBack = [&files] {
    (void)removeFile(files.pending());
    return rollback(files);
  };
  if (co_await offload(rollBack)) setup.restart();
}

}  // namespace dorv::agent::update
