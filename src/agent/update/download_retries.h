#pragma once

// A new build is fetched up to four times: a server busy with a release, or a connection cut
// halfway, should not cost the computer the update until the next offer.

#include <functional>
#include <string_view>

#include "base/async.h"

namespace dorv::agent::update {

// One attempt at the whole download; it leaves no file behind when it fails.
using FetchAttempt = std::function<Task<Error>(Context)>;

// Runs `fetch` until it succeeds, waiting 60 s, 300 s and 900 s on the agent's clock before the
// 2nd, 3rd and 4th attempt. The last attempt's error, or the context's when it ends first.
Task<Error> fetchWithRetries(Context ctx, std::string_view version, FetchAttempt fetch);

}  // namespace dorv::agent::update
