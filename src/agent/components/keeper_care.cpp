// Every argument of a co_await call is a named value: g++ 12 destroys a temporary made in a
// co_await expression twice.
//
// Caring for one component in a pass: turned off, another product's copy, changed files, a
// restart before repair, and the tries with their back-off.

#include "agent/components/keeper.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "agent/update/download.h"
#include "base/files.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using compstate::CompState;
using namespace std::chrono_literals;

// Counted in rec.tries, which goes up before the work starts, so a record that reads 3 has used
// its last try.
constexpr int kMaxTries = 3;
constexpr int64_t kFirstFailureGrace = 60;
// Seconds, as are the waits on either side. A component that stays broken gets its first try 60 s
// after the failure was seen, the second 600 s after the first failed, the third 3600 s after the
// second failed, and is then given up on.
constexpr int64_t kAfterFirstTry = 600;
constexpr int64_t kAfterSecondTry = 3600;
// The tray program warns that USB devices will reconnect; this is the time the user gets.
constexpr auto kUsbWarning = 20s;

// The folder of a file path, with nothing after it.
std::string folderOf(const std::string& file) { return fromPath(toPath(file).parent_path()); }

// drivers\<pkg> beside the agent's program: a package the product installer shipped.
std::string shippedPackage(const std::string& pkg) {
  // Without a path for the running program the result is empty, which install's lookup takes as no
  // shipped package.
  auto exe = plat::host().env->exePath();
  if (!exe) return "";
  return joinPath(joinPath(folderOf(*exe), "drivers"), pkg);
}

}  // namespace

Task<bool> Keeper::care(Context ctx, const Component& c) {
  const std::string& name = c.name;
  CompState rec;
  {
    std::lock_guard lock(mu);
    rec = file_.components[name];
  }
  auto askForeign = [&c] { return c.foreign ? c.foreign() : std::string(); };
  const std::string foreign = co_await offload(askForeign);
  auto runCheck = [&c, ctx] { return c.check(ctx); };

  if (c.tidy && !busy() && foreign.empty()) co_await c.tidy(ctx);

  if (c.stop && isOff(name)) {
    const CompState fresh = CompState{.state = "off"};
    co_await record(name, fresh);
    // g++ 12 miscompiles a co_await inside a condition: results are taken into variables first.
    bool works = false;
    if (foreign.empty()) {
      const Error offCheck = co_await offload(Lane::Tools, runCheck);
      works = !offCheck;
    }
    if (works) {
      if (busy()) co_return false;  // stopping it would cut the sessions off
      auto stop = [&c, ctx] { return c.stop(ctx); };
      if (Error err = co_await offload(Lane::Tools, stop)) {
        log::warn("component: could not stop (turned off here)", {{"component", name}, {"err", err}});
      } else {
        log::info("component stopped: turned off for this computer", {{"component", name}});
      }
    }
    if (rec.state != "off") {
      CompState was = rec;
      was.prev = rec.state == "installing" ? "broken" : rec.state;
      was.state = "off";
      was.stage.clear();
      was.since = 0;
      co_await record(name, was);
    }
    co_return false;
  }

  if (rec.state == "off") {
    rec.state = rec.prev;
    rec.prev.clear();
    co_await record(name, rec);
  }
  Error err = co_await offload(Lane::Tools, runCheck);

  if (!foreign.empty() && !rec.takeover) {
    if (!err) {
      const CompState fresh = CompState{};
      co_await record(name, fresh);
    } else {
      if (rec.state != "foreign") {
        log::warn("component: another product's package is installed, not touching it",
                  {{"component", name}, {"package", foreign}, {"err", err}});
      }
      const CompState fresh = CompState{.state = "foreign", .error = "FOREIGN: " + foreign};
      co_await record(name, fresh);
    }
    co_return false;
  }

  auto askDamaged = [&c] { return c.damaged ? c.damaged() : std::string(); };
  const std::string damaged = co_await offload(askDamaged);
  if (!damaged.empty() && !rec.force) {
    if (rec.state != "damaged") {
      log::error("component: files differ from the pinned package, not reinstalling by itself",
                 {{"component", name}, {"files", damaged}});
    }
    const CompState fresh = CompState{.state = "damaged", .error = "INTEGRITY: " + damaged};
    co_await record(name, fresh);
    co_return false;
  }

  if (err && c.start && rec.state != "reboot_required" && (!busy() || !c.usb)) {
    auto restart = [&c, ctx] { return c.start(ctx); };
    const Error restarted = co_await offload(Lane::Tools, restart);
    if (!restarted) err = co_await offload(Lane::Tools, runCheck);
  }
  if (!err && !rec.force) {
    const CompState fresh = CompState{};
    co_await record(name, fresh);
    co_return false;
  }
  if (rec.state == "reboot_required") co_return false;

  if (err && rec.state.empty()) {
    log::warn("component not working", {{"component", name}, {"err", err}});
    // A component that disappeared is repaired at once; one that misbehaves gets time to recover.
    if (!rec.force && !endsWith(err.message(), "_MISSING")) {
      const CompState fresh = CompState{.state = "broken", .error = err.message(),
                                      .next = unixNow() + kFirstFailureGrace};
      co_await record(name, fresh);
      co_return false;
    }
  }

  if (rec.tries >= kMaxTries) {
    if (rec.state != "failed") {
      rec.state = "failed";
      log::error("component: giving up", {{"component", name}, {"tries", rec.tries}, {"err", rec.error}});
      co_await record(name, rec, Tell::failed);
    }
    co_return false;
  }

  bool installerBusy = false;
  if (unixNow() >= rec.next && !busy()) {
    auto askInstaller = [host = host_] { return host->installerBusy(); };
    installerBusy = co_await offload(askInstaller);
  }
  if (unixNow() < rec.next || busy() || installerBusy) {
    if (err && rec.state.empty()) {
      rec.state = "broken";
      rec.error = err.message();
      co_await record(name, rec);
    }
    co_return installerBusy;
  }

  const CompState kept = rec;
  const bool force = rec.force;
  rec.tries++;
  rec.state = "installing";
  rec.force = false;
  rec.next = 0;
  rec.since = unixNow();
  rec.stage = "download";
  co_await record(name, rec);
  log::info("component: installing", {{"component", name}, {"try", rec.tries},
                                       {"reason", err ? err.message() : std::string("repair")}});

  Error installed = co_await install(ctx, c, force, rec, kept);
  if (installed.is(kInstallerBusy)) {
    co_await record(name, kept);  // the try does not count
    co_return true;
  }
  if (installed && ctx.done()) {
    // The agent stopped during the download or the warning: a stop is no failed try.
    co_await record(name, kept, Tell::nobody);
    co_return false;
  }
  if (c.tidy && !busy()) co_await c.tidy(ctx);
  Error after = co_await offload(Lane::Tools, runCheck);
  if (!after) {
    if (installed) log::info("component works, installer said", {{"component", name}, {"err", installed}});
    log::info("component: working", {{"component", name}});
    const CompState fresh = CompState{};
    co_await record(name, fresh);
    co_return false;
  }

  const Error failure = installed ? installed : after;
  rec.state = "broken";
  rec.error = failure.message();
  rec.stage.clear();
  rec.since = 0;
  auto askRestart = [host = host_] { return host->restartPending(); };
  const bool restartPending = co_await offload(askRestart);
  if (failure.is(kRebootRequired) || restartPending) {
    rec.state = "reboot_required";
    log::warn("component: waits for a Windows restart",
              {{"component", name}, {"try", rec.tries}, {"err", failure}});
  } else if (rec.tries < kMaxTries) {
    rec.next = unixNow() + (rec.tries == 1 ? kAfterFirstTry : kAfterSecondTry);
    log::warn("component: try failed", {{"component", name}, {"try", rec.tries}, {"err", failure}});
  } else {
    rec.state = "failed";
    log::error("component: giving up", {{"component", name}, {"tries", rec.tries}, {"err", failure}});
  }
  co_await record(name, rec, rec.state == "failed" ? Tell::failed : Tell::changed);
  co_return false;
}

Task<Error> Keeper::install(Context ctx, const Component& c, bool force, CompState& attempt, CompState before) {
  if (c.sha256.empty()) {
    co_return Error::make(fmt::format(
        "PACKAGE_UNPINNED: this build carries no checksum for {}, so it downloads and installs nothing", c.pkg));
  }
  const std::string server = downloadBase();
  auto locate = [&c, folder = folderOf(path_)]() -> std::pair<std::string, bool> {
    std::string shipped = shippedPackage(c.pkg);
    if (!shipped.empty() && fileSHA256(shipped) == c.sha256) return {shipped, true};
    std::string own = joinPath(joinPath(folder, "drivers"), c.pkg);
    return {own, fileSHA256(own) == c.sha256};
  };
  auto [package, pinned] = co_await offload(locate);
  if (!pinned) {
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    const std::string url = server + "/dl/" + c.pkg;
    Error err = co_await downloadVerified(ctx, url, package, c.sha256);
    if (err) co_return Error::wrap("PACKAGE_DOWNLOAD", err);
  }
  if (c.usb) {
    attempt.stage = "warn";
    co_await record(c.name, attempt, Tell::nobody);
    const Error stopped = co_await sleepFor(ctx, kUsbWarning);
    if (stopped) co_return stopped;
  }
  attempt.stage = "install";
  co_await record(c.name, attempt, Tell::nobody);
  co_return co_await runInstaller(ctx, c, package, force, std::move(before));
}

// An installer cut off halfway can leave a driver half installed, so a stop never ends it: the
// record goes back to how it was before the try (a stop is no failure), and the installer runs
// on, within the stop's window and beyond it.
Task<Error> Keeper::runInstaller(Context stop, const Component& c, std::string package, bool force,
                                 CompState before) {
  auto executor = co_await asio::this_coro::executor;
  Context settled = stop.withCancel();
  TaskGroup watch(executor, "component installer");
  watch.spawn("undo the try at a stop", undoTryAtStop(settled, stop, c.name, std::move(before)));
  auto run = [&c, package = std::move(package), force] { return c.install(Context::background(), package, force); };
  const Error result = co_await offload(Lane::Tools, run);
  settled.cancel();
  co_await watch.join();
  co_return result;
}

Task<void> Keeper::undoTryAtStop(Context settled, Context stop, std::string name, CompState before) {
  co_await waitDone(settled);
  if (stop.done()) co_await record(name, std::move(before), Tell::nobody);
}

}  // namespace dorv::agent
