// Getting an import attached despite a busy exporter or an early stream death: usbipd-win says
// "busy" while it still serves the previous client, and a stream that dies in its first
// seconds leaves usbip-win2 waiting long before it re-dials by itself.

#include <array>

#include "agent/sessions/elapsed.h"
#include "agent/sessions/imports.h"
#include "agent/tools/usbip.h"
#include "base/log.h"
#include "proto/catalogue.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

// Four pauses, 29 s in all, allow up to five attach calls.
constexpr std::array<timing::Duration, 4> kBusyPauses{2s, 4s, 8s, 15s};
constexpr auto kPauseStep = 200ms;
constexpr auto kEarlyDeath = 6s;
constexpr auto kReattachFor = 10s;
constexpr auto kReattachGap = 300ms;

bool deviceBusy(const Error& err) {
  // The error's text is the only sign of a busy device here, so a change of that wording would
  // turn off the retries.
  return err && err.message().find("Device busy") != std::string::npos;
}

}  // namespace

Task<bool> Imports::pauseImport(Context ctx, std::string session, std::shared_ptr<Import> imp,
                                timing::Duration pause) {
  const auto end = timing::now() + timing::scaled(pause);
  while (timing::now() < end) {
    // Polled between short steps because the wait below ends early only for ctx. A detach that
    // just marks the import is noticed after one step, about 200 ms, instead of after the whole
    // pause.
    if (importGone(session, imp) || ctx.done()) co_return false;
    // The last step is cut to the end of the pause: 300 ms are waited as 200 and then 100.
    const Context step = ctx.withDeadline(std::min(end, timing::now() + timing::scaled(kPauseStep)));
    co_await waitDone(step);
  }
  // Asked once more, since the import may have gone during the last step.
  co_return !importGone(session, imp);
}

Task<Result<int>> Imports::attachRetry(Context ctx, std::string session, std::shared_ptr<Import> imp) {
  const std::string busid = imp->busid;
  for (int tries = 0;; ++tries) {
    const auto t = timing::now();
    auto vport = co_await tools::attach(ctx, imp->port, busid);
    const Error err = vport ? Error() : vport.error();
    log::info("import: usbip attach returned",
              {{"session", session}, {"busid", busid}, {"try", tries}, {"err", err}, {"ms", msSince(t)}});
    const bool busy = deviceBusy(err);
    // Tries 0 to 3 index the pauses 2, 4, 8 and 15 s; try 4 has none left and returns its error.
    const bool retryLeft = tries < static_cast<int>(kBusyPauses.size());
    if (busy && retryLeft && !importGone(session, imp)) {
      const auto pause = kBusyPauses[tries];
      log::warn("import: device busy at the source, retrying",
                {{"session", session}, {"busid", busid}, {"retry", tries + 1},
                 {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()}});
      const std::string noError;
      co_await step(session, imp->gen, proto::step::kBusy, tries + 1, noError);
      const bool waited = co_await pauseImport(ctx, session, imp, pause);
      // Still holds the busy error. onAttach drops it when the import is gone, and reports it when
      // only ctx has ended.
      if (!waited) co_return vport;
      continue;
    }
    if (busy && tries > 0) {
      log::warn("import: device still busy at the source, retries spent",
                {{"session", session}, {"busid", busid}, {"tries", tries + 1}});
    }
    co_return vport;
  }
}

Task<void> Imports::quickReattach(std::string session, std::shared_ptr<Import> imp, timing::Duration lived) {
  {
    std::lock_guard lock(mu);
    auto it = imports.find(session);
    // The pointer is compared too, because the session id may by now belong to a newer import.
    const bool current = it != imports.end() && it->second == imp;
    // Only an import that already had its port and isn't ready yet qualifies, and only if its
    // stream lived less than 6 s.
    if (!current || lived >= timing::scaled(kEarlyDeath) || imp->vport == 0 || imp->gone || imp->ready ||
        imp->reattached) {
      co_return;
    }
    // Set under the same lock as the test, so two streams that die together can't both start a
    // re-attach.
    imp->reattached = true;
  }
  const std::string busid = imp->busid;
  log::info("import: stream died at the start, attaching again",
            {{"session", session}, {"busid", busid},
             {"lived_ms", std::chrono::duration_cast<std::chrono::milliseconds>(lived).count()}});
  const Context ctx = imp->life;
  const auto start = timing::now();
  // The 10 s limit is checked only before a round, so an attach begun in time may finish after it.
  for (int tries = 1; timing::now() - start < timing::scaled(kReattachFor); ++tries) {
    const bool waited = co_await pauseImport(ctx, session, imp, kReattachGap);
    if (!waited) co_return;
    const auto t = timing::now();
    auto vport = co_await tools::attach(ctx, imp->port, busid);
    log::info("import: quick re-attach", {{"session", session}, {"try", tries},
                                          {"err", vport ? Error() : vport.error()},
                                          {"vport", vport ? *vport : 0}, {"ms", msSince(t)}});
    if (!vport) continue;
    co_await tools::stopAttach(ctx, imp->port, busid);
    // Stores the new port, which the running waitReady picks up on its next look. If the import
    // was detached meanwhile, this pulls the device again instead.
    const bool adopted = co_await adoptVport(session, imp, *vport);
    if (adopted) tasks_.spawn("import: skip CD part", eject_.skipCDPart(imp->life, *vport));
    co_return;
  }
  log::warn("import: quick re-attach spent, left to the driver",
            {{"session", session}, {"busid", busid}, {"ms", msSince(start)}});
}

}  // namespace dorv::agent
