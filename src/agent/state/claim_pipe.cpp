/*
 * Hands the claim secret to local programs through a named pipe. ServeClaim makes the pipe and
 * waits for clients, serveOne checks the client's process with claimAllowed and writes the current
 * secret, and pause spaces out attempts after a failure. Clients are served one after another on
 * the calling thread.
 */
#include "agent/state/claim_pipe.h"

#include <condition_variable>
#include <mutex>

#include "agent/state/claim.h"
#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent {
namespace {

constexpr auto kRetryPipe = std::chrono::seconds(60);

// Waits `nominal` (scaled) or until the context ends. A deadline, so the wait follows the
// agent's clock.
void pause(const Context& ctx, timing::Duration nominal) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  const Context until = ctx.withTimeout(nominal);
  auto sub = until.onDone([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  // Taken only after subscribing, since the callback needs the same lock; the `ended` flag catches
  // an end that came before the wait began.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ended; });
}

void serveOne(plat::PipeClient& client) {
  if (!claimAllowed(client.pid())) return;
  std::string claim = claimText();
  if (claim.empty()) return;
  Error err = client.write(claim);
  if (!err) err = client.flush();
  if (err) log::warn("claim pipe", {{"err", err}});
}

}  // namespace

// The checks run from the console session to the edition to group membership. A session or
// membership that can't be read refuses the client.
bool claimAllowed(uint32_t pid) {
  plat::Host& h = plat::host();
  auto session = h.sessions->sessionOfProcess(pid);
  if (!session.ok()) return false;
  if (h.sessions->consoleSession() == *session) return true;
  if (h.sysInfo->isWorkstation()) return true;
  auto admin = h.sessions->processInAdmins(pid);
  return admin.ok() && *admin;
}

void ServeClaim(const Context& ctx) {
  while (!ctx.done()) {
    auto server = plat::host().pipes->listen(kClaimPipeName, kClaimPipeSddl);
    if (!server.ok()) {
      log::warn("claim pipe", {{"err", server.error()}});
      pause(ctx, kRetryPipe);
      continue;
    }
    // One pipe serves many clients. A failed wait leaves this loop, so the outer one makes a new
    // pipe after the pause, or returns without logging when the context has ended.
    while (!ctx.done()) {
      auto client = (*server)->waitClient(ctx);
      if (!client.ok()) {
        if (!ctx.done()) {
          log::warn("claim pipe", {{"err", client.error()}});
          pause(ctx, kRetryPipe);
        }
        break;
      }
      serveOne(**client);
    }
  }
}

}  // namespace dorv::agent
