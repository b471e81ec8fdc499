// Ending exports: by "session.detach" (also when the control channel is lost) and when the
// device left usbipd-win's state.

#include "agent/sessions/export_errors.h"
#include "agent/sessions/exports.h"
#include "base/clock.h"
#include "base/log.h"

namespace dorv::agent {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// usbipd finishes its own end of a live stream first.
constexpr auto kCloseDelay = seconds(3);
constexpr auto kUnbindDelay = seconds(2);
constexpr auto kUnstreamedLimit = seconds(8);
constexpr auto kUnstreamedPoll = milliseconds(100);
// One pass without the device may be a brief gap; the second in a row ends the export.
constexpr int kMissingPasses = 2;
}  // namespace

// Takes the session out of the map under the lock, so a second call finds nothing and returns.
// Closing streams and unbinding follow outside that lock, partly as background tasks, so the
// caller does not wait for them.
Task<void> Exports::endExport(std::string session) {
  std::shared_ptr<Export> ex;
  {
    std::lock_guard lock(mu);
    settling.erase(session);  // a session still waiting for its device stops waiting, silently
    auto it = exports.find(session);
    if (it == exports.end()) co_return;
    ex = std::move(it->second);
    exports.erase(it);
  }
  std::vector<std::shared_ptr<net::Stream>> conns;
  int live = 0;
  {
    // Taken after the sessions' lock was released, so the two locks are not nested here.
    std::lock_guard lock(ex->mu);
    conns = ex->conns;
    live = ex->pipes;
  }
  if (live == 0) {
    for (auto& c : conns) c->close();
  } else {
    background_.spawn("export: close streams", closeLater(std::move(conns)));
  }
  // A device in the share store stays bound for the next export; only one absent from it is
  // unbound.
  if (sharing_.store().has(ex->id)) co_return;
  background_.spawn("export: unbind", unbindAfter(std::move(ex)));
}

// Holds the streams by shared pointer, so they outlive the export record during the 3 s.
Task<void> Exports::closeLater(std::vector<std::shared_ptr<net::Stream>> conns) {
  const Context unbounded = Context::background();
  Error ignored = co_await sleepFor(unbounded, kCloseDelay);
  for (auto& c : conns) c->close();
}

// Returns true as soon as no stream uses the bus id, false when the limit passes first. The test
// precedes the sleep, so an idle device costs no wait.
Task<bool> Exports::awaitUnstreamed(std::string busid, timing::Duration longest) {
  const auto deadline = timing::now() + timing::scaled(longest);
  const Context unbounded = Context::background();
  for (;;) {
    if (!streaming(busid)) co_return true;
    if (timing::now() >= deadline) co_return false;
    Error ignored = co_await sleepFor(unbounded, kUnstreamedPoll);
  }
}

Task<void> Exports::unbindAfter(std::shared_ptr<Export> ex) {
  // Bounded by the waits and the tool time-outs, so no context of a connection is needed.
  const Context unbounded = Context::background();
  Error ignored = co_await sleepFor(unbounded, kUnbindDelay);
  const timing::Duration longest = kUnstreamedLimit;
  // The result is not used: after the limit the unbind goes ahead even if a stream still seems
  // live.
  co_await awaitUnstreamed(ex->busid, longest);
  auto check = co_await sharing_.shareRefusal(unbounded, ex->busid);
  // Up to about 10 s (2 + 8) have passed, so the port may hold another device or this one may have
  // been shared meanwhile; either way it is left alone.
  if (check.device.InstanceID != ex->id || sharing_.store().has(ex->id)) co_return;
  co_await sharing_.unbindStopped(unbounded, check.device);
}

Task<void> Exports::reconcileExports(std::vector<proto::Device> devices) {
  co_await reconcileAt(std::move(devices), timing::now());
}

// Counts misses under the lock and only collects the sessions to end. They are ended after its
// release, because endExport takes the same lock.
Task<void> Exports::reconcileAt(std::vector<proto::Device> devices, timing::TimePoint now) {
  std::vector<std::pair<std::string, int64_t>> gone;  // session, gen
  {
    std::lock_guard lock(mu);
    for (auto& [session, ex] : exports) {
      bool present = false;
      for (const auto& d : devices) present = present || (d.BusID == ex->busid && d.Bound);
      if (present) {
        ex->missing = 0;
      } else if (ex->starting(now)) {
        if (ex->missing == 0) {
          log::info("export: device not in usbipd state while the import starts, waiting",
                    {{"session", session}, {"busid", ex->busid},
                     {"ready_ms", std::chrono::duration_cast<milliseconds>(now - *ex->ready).count()}});
        }
        // Marks the wait as logged, so further passes during the start stay quiet.
        ex->missing = -1;
      } else {
        // Turns the start mark back into zero, so the device still gets two full passes: -1
        // becomes 1 on this pass and 2 on the next.
        if (ex->missing < 0) ex->missing = 0;
        if (++ex->missing >= kMissingPasses) gone.emplace_back(session, ex->gen);
      }
    }
  }
  for (const auto& [session, gen] : gone) {
    co_await fail(session, gen, kSourceDeviceRemoved);
    co_await endExport(session);
  }
}

}  // namespace dorv::agent
