/*
 * Puts one eject request to Windows as work that may hang and sorts what comes back: a zero code
 * without a veto is Done, another reply is Vetoed, and silence past the limit is NoAnswer.
 */
#include "agent/volumes/eject_request.h"

#include "agent/sessions/elapsed.h"
#include "agent/volumes/bounded_wait.h"
#include "platform/host.h"
#include "platform/win_errors.h"

namespace dorv::agent::volumes {

namespace {

// A request Windows could not even take reads as a refusal without a veto.
plat::EjectResult ask(const plat::DevNode& node) {
  auto host = plat::currentHost();
  auto answer = host->deviceTree->requestEject(node);
  if (answer) return *answer;
  const long cr = answer.error().sysCode();
  // An error without a system code becomes kCrFailure, because a zero passed on here could be
  // taken for success by requestEject.
  return plat::EjectResult{.cr = cr != 0 ? cr : plat::win::kCrFailure};
}

}  // namespace

Task<EjectOutcome> requestEject(TaskGroup& tasks, Context ctx, plat::DevNode node) {
  const auto t0 = timing::now();
  auto asking = hangingCall([node] { return ask(node); });
  std::function<void(plat::EjectResult)> ignored = [](plat::EjectResult) {};
  auto answered = co_await waitBounded<plat::EjectResult>(tasks, "eject: request", std::move(ctx),
                                                          std::chrono::seconds(15), std::move(asking),
                                                          std::move(ignored));
  if (!answered) co_return EjectOutcome{.ms = msSince(t0)};
  // Both must be zero: a code of 0 with veto type 6 still counts as Vetoed.
  const bool done = answered->cr == 0 && answered->vetoType == 0;
  co_return EjectOutcome{done ? EjectAnswer::Done : EjectAnswer::Vetoed, *answered, msSince(t0)};
}

}  // namespace dorv::agent::volumes
