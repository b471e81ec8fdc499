/*
 * Repeats a caller's download attempt until it succeeds, its context ends or the table of waits is
 * used up, sleeping for the next entry after each failure.
 */
#include "agent/update/download_retries.h"

#include <array>
#include <string>

#include "base/log.h"

namespace dorv::agent::update {

namespace {

using namespace std::chrono_literals;

constexpr std::array<timing::Duration, 3> kWaitsBeforeRetry = {60s, 300s, 900s};

}  // namespace

Task<Error> fetchWithRetries(Context ctx, std::string_view version, FetchAttempt fetch) {
  const std::string release(version);
  for (size_t attempt = 0;; ++attempt) {
    Error err = co_await fetch(ctx);
    if (!err) co_return Error();
    if (ctx.done()) co_return ctx.err();
    // With three waits in the table, attempt 3 is the fourth fetch and finds no wait left, so its
    // own error is returned.
    if (attempt == kWaitsBeforeRetry.size()) {
      log::warn("update download, giving up until the next offer", {{"version", release}, {"err", err}});
      co_return err;
    }
    const timing::Duration wait = kWaitsBeforeRetry[attempt];
    log::warn("update download, retrying", {{"version", release}, {"err", err}, {"in", wait}});
    if (Error stopped = co_await sleepFor(ctx, wait)) co_return stopped;
  }
}

}  // namespace dorv::agent::update
