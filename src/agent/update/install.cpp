// Installing a taken release: wait until nothing is in use, fetch the build, wait again (the
// fetch may have taken minutes), swap it in and restart.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fmt/chrono.h>

#include "agent/update/download_retries.h"
#include "agent/update/release_files.h"
#include "agent/update/self_update.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/offload.h"

namespace dorv::agent::update {

namespace {
using namespace std::chrono_literals;
constexpr auto kIdleCheckEvery = 30s;
// A computer in use all day still gets its update.
constexpr auto kBusyAtMost = 30min;
constexpr auto kWaitLogEvery = 1h;

// `at` on the agent's clock as a UTC calendar time.
std::string rfc3339(timing::TimePoint at) {
  // Takes the age of `at` off the present wall time: a point 90 s old, asked about at 12:00:00
  // UTC, gives 11:58:30.
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timing::now() - at);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(wall));
}
}  // namespace

Task<void> SelfUpdate::install(Context ctx, proto::Manifest manifest) {
  auto findSelf = setup_.exePath;
  auto exe = co_await offload(findSelf);
  if (!exe) {
    log::warn("update: the agent's own file", {{"err", exe.error()}});
    co_return;
  }
  const ReleaseFiles files{*exe};
  auto unconfirmed = [&files] { return fileExists(files.pending()); };
  // Awaited into named locals: g++ 12 miscompiles a co_await inside a condition and destroys
  // some temporaries of a co_await expression twice.
  const bool onTrial = co_await offload(unconfirmed);
  // A pending marker means the running build is itself on trial. Swapping now would cost it its
  // way back, because swapIn begins by removing the previous build.
  if (onTrial) {
    log::info("update waits: this build is not confirmed yet", {{"version", setup_.version}, {"to", manifest.Version}});
    const bool proved = co_await setup_.healthy->wait(ctx);
    if (!proved) co_return;
  }
  const std::string version = manifest.Version;
  const bool goFetch = co_await waitIdle(ctx, false, version);
  if (!goFetch) co_return;

  // The references stay good because `manifest` and `files` live in this coroutine's frame, which
  // outlasts the awaited retries.
  FetchAttempt fetch = [this, &manifest, &files](Context attempt) {
    return setup_.download(std::move(attempt), manifest.URL, files.newBuild(), manifest.SHA256);
  };
  auto dropDownload = [&files] { (void)removeFile(files.newBuild()); };
  const Error fetched = co_await fetchWithRetries(ctx, version, fetch);
  if (fetched) {
    co_await offload(dropDownload);
    co_return;
  }
  // With `final` set, a true answer leaves the workload refusing sessions. From here on a path has
  // to end in a restart or in setRestarting(false), or the agent would stay up and take no
  // sessions.
  const bool goSwap = co_await waitIdle(ctx, true, version);
  if (!goSwap) {
    co_await offload(dropDownload);
    co_return;
  }
  auto swap = [&files, installedBy = setup_.version] { return swapIn(files, installedBy); };
  const Error swapped = co_await offload(swap);
  if (swapped) {
    // The running build is still in place: sessions are welcome again.
    setRestarting(false);
    co_return;
  }
  log::info("update installed, restarting", {{"from", setup_.version}, {"to", manifest.Version}});
  co_await handOver(version);
  agent_.Restart();
}

Task<bool> SelfUpdate::waitIdle(Context ctx, bool final, std::string version) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // A go-ahead arrives in one of two ways: queued before this pass and taken here, or during the
    // sleep and taken below. Both end in updForced_, which lasts until take() clears it, so one
    // given before the download also counts for the check after it.
    const bool forcedNow = updForce_.try_receive([](boost::system::error_code) {});
    int sessions = workload_.sessions();
    const auto now = timing::now();
    bool forced;
    timing::TimePoint busySince;
    {
      std::lock_guard lock(mu);
      if (forcedNow) updForced_ = true;
      // The busy period is counted from the last pass that saw no session, and both calls of an
      // install share it. If that pass was at 10:00:00 and the later ones all find sessions, the
      // first pass at or after 10:30:00 goes ahead.
      if (sessions == 0 || !updBusySince_) updBusySince_ = now;
      forced = updForced_;
      busySince = *updBusySince_;
    }
    std::string none;
    // Read again on each pass, so the setting can also end a wait already under way. An explicit
    // go-ahead overrides it.
    if (agent_.settings().noAutoUpdate && !forced) {
      co_await setUpdPending(none);
      log::info("update not installed: «Автообновление» is off here", {{"to", version}});
      co_return false;
    }
    std::string why;
    if (forced) {
      why = "install now";
    } else if (now - busySince >= kBusyAtMost) {
      why = "busy for " + timing::formatDuration(kBusyAtMost);
    }
    bool go = sessions == 0 || !why.empty();
    if (go && final) {
      setRestarting(true);
      // A session may have started since the count; from now on none can.
      sessions = workload_.sessions();
      // A session that slipped in before the refusal withdraws the decision only if that rested on
      // the count being zero. A forced or overdue install goes on and interrupts it.
      if (sessions > 0 && why.empty()) {
        setRestarting(false);
        go = false;
      }
    }
    // While waiting, the version is announced as pending; an empty string clears the announcement
    // once the install goes ahead.
    std::string pending = go ? none : version;
    co_await setUpdPending(pending);
    if (go) {
      if (!why.empty() && final) {
        log::warn("update goes although devices are in use: the server restores the sessions",
                  {{"to", version}, {"why", why}, {"sessions", int64_t{sessions}}});
      }
      co_return true;
    }
    bool logNow;
    {
      std::lock_guard lock(mu);
      // The first wait is logged at once and then hourly at most, although the loop comes round
      // every 30 s.
      logNow = !lastWaitLog_ || now - *lastWaitLog_ >= kWaitLogEvery;
      if (logNow) lastWaitLog_ = now;
    }
    if (logNow) {
      log::info("update waits: devices in use",
                {{"to", version}, {"sessions", int64_t{sessions}}, {"busy_since", rfc3339(busySince)}});
    }
    // Whichever side finishes first cancels the other. Index 0 is the sleep, over or cut short by
    // `ctx`; index 1 is the channel, where an empty error code means a real go-ahead was received.
    auto woken = co_await (sleepFor(ctx, kIdleCheckEvery) ||
                           updForce_.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1 && !std::get<0>(std::get<1>(woken))) {
      std::lock_guard lock(mu);
      updForced_ = true;
    }
    // Checked after the go-ahead is recorded, so a cancelled install stops here even when forced,
    // and its pending notice is withdrawn.
    if (ctx.done()) {
      co_await setUpdPending(none);
      co_return false;
    }
  }
}

}  // namespace dorv::agent::update
