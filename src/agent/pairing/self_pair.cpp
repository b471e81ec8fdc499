/*
 * Runs registration and pairing as one retry loop. Each pass first tries an anonymous registration
 * and turns to a pairing code when the server refuses that or does not support it. Both paths end
 * in a finishing step that saves the token before it writes the machine file. Most other failures
 * only set how long the loop sleeps, and both paths share one growing delay. The sink's callbacks
 * may block, so they are awaited through offload.
 */
#include "agent/pairing/self_pair.h"

#include <algorithm>
#include <chrono>

#include "agent/pairing/pairing_client.h"
#include "agent/state/public_files.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"

namespace dorv::agent::pairing {

namespace {

using std::chrono::seconds;

constexpr timing::Duration kFirstDelay = seconds(5);
constexpr timing::Duration kLongestDelay = seconds(300);
constexpr timing::Duration kAfterPollFailure = seconds(30);

// From 5 s the steps are 10, 20, 40, 80 and 160; the next would be 320 and is held at 300.
timing::Duration doubled(timing::Duration d) { return std::min(d * 2, kLongestDelay); }

Task<void> markHealthy(const PairingSink& sink) {
  // An empty std::function throws when called, so the optional callback is tested first.
  if (sink.markHealthy) co_await offload([&sink] { sink.markHealthy(); });
}

Task<Error> finishRegistration(const std::string& server, const Registered& r, const PairingSink& sink) {
  // A failed save returns before the machine file is written, so that file never announces a
  // registration whose token was lost.
  if (Error err = co_await offload([&] { return sink.saveToken(server, r.token); })) co_return err;
  co_await markHealthy(sink);
  co_await offload([&] { sink.writeMachineFile(server, r.machine, r.name, ""); });
  log::info("registered without an account", {{"machine", r.machine}, {"via", r.via}});
  co_return Error();
}

// Does not call markHealthy: selfPair already did so when the server issued the code.
Task<Error> finishPairing(const std::string& server, const Paired& p, const PairingSink& sink) {
  if (Error err = co_await offload([&] { return sink.saveToken(server, p.token); })) co_return err;
  co_await offload([&] { sink.writeMachineFile(server, p.machine, p.name, p.account); });
  log::info("paired", {{"machine", p.machine}});
  co_return Error();
}

}  // namespace

PairingSink PairingSink::dataFolder(std::function<Error(const std::string&, const std::string&)> saveToken) {
  // markHealthy stays empty here; a caller with an update to confirm sets it on the returned sink.
  PairingSink sink;
  sink.saveToken = std::move(saveToken);
  sink.showCode = [](std::string_view server, std::string_view code) {
    writePublic({{"server", std::string(server)}, {"pair_code", std::string(code)}});
  };
  sink.writeMachineFile = agent::writeMachineFile;
  return sink;
}

Task<Error> selfPair(Context ctx, std::string server, PairingSink sink) {
  // Trimmed once, so the requests, the saved configuration and the machine file all get the same
  // form.
  server = std::string(trimRight(server, '/'));
  timing::Duration delay = kFirstDelay;
  while (!ctx.err()) {
    auto registered = co_await anonRegister(ctx, server);
    if (registered) co_return co_await finishRegistration(server, *registered, sink);
    const Error& anonErr = registered.error();
    if (anonErr.is(kPairStartRefused)) {
      log::warn("anonymous registration refused: pairing by code", {{"err", anonErr}});
    } else if (!anonErr.is(kAnonUnsupported)) {
      // Tested before logging, so a stop during the request is not reported as a failed
      // registration.
      if (ctx.err()) break;
      log::warn("anonymous registration", {{"err", anonErr}, {"in", delay}});
      if (co_await sleepFor(ctx, delay)) break;
      delay = doubled(delay);
      continue;
    }

    auto started = co_await pairStart(ctx, server, "");
    if (!started) {
      if (ctx.err()) break;
      // A refusal waits the full 300 s at once and leaves `delay` alone, so the next ordinary
      // failure goes on from the step already reached.
      timing::Duration wait = started.error().is(kPairStartRefused) ? kLongestDelay : delay;
      if (!started.error().is(kPairStartRefused)) delay = doubled(delay);
      log::warn("pairing", {{"err", started.error()}, {"in", wait}});
      if (co_await sleepFor(ctx, wait)) break;
      continue;
    }
    // The server answered, so later failures start again from 5 s.
    delay = kFirstDelay;
    co_await markHealthy(sink);
    co_await offload([&] { sink.showCode(server, started->code); });
    log::info("waiting for pairing confirmation", {{"code", started->code}});

    auto paired = co_await pairWait(ctx, started->via, started->poll);
    if (paired) co_return co_await finishPairing(server, *paired, sink);
    // An expired code starts the next pass at once, anonymous attempt included; an ended context
    // is caught by the loop condition.
    if (paired.error().is(kPairingExpired) || ctx.err()) continue;
    log::warn("pairing poll", {{"err", paired.error()}});
    if (co_await sleepFor(ctx, kAfterPollFailure)) break;
  }
  co_return ctx.err();
}

}  // namespace dorv::agent::pairing
