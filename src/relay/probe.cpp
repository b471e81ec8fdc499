#include "relay/probe.h"

#include <algorithm>
#include <vector>

#include "net/http_client.h"

namespace dorv::relay {

namespace {
constexpr int kRequests = 4;  // the first warms up and is not counted
constexpr auto kRequestLimit = std::chrono::seconds(5);
// A health answer is a few bytes; anything up to this is read and dropped.
constexpr size_t kBodyLimit = 64 * 1024;
}  // namespace

int64_t fastestMillis(std::span<const timing::Duration> samples) {
  int64_t best = 0;
  for (const auto& d : samples) {
    int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    if (best == 0 || ms < best) best = ms;
  }
  return best;
}

Task<int64_t> probe(Context ctx, std::string url) {
  std::vector<timing::Duration> samples;
  net::HttpClient client;  // the counted requests reuse the warm-up's connection
  for (int i = 0; i < kRequests; ++i) {
    net::HttpRequest request;
    request.url = url;
    request.timeout = kRequestLimit;
    request.maxBody = kBodyLimit;
    const auto started = timing::Clock::now();
    auto answer = co_await client.request(ctx, std::move(request));
    const auto took = timing::Clock::now() - started;
    if (!answer || answer->status != 200) co_return 0;
    if (i > 0) samples.push_back(took);
  }
  co_return fastestMillis(samples);
}

}  // namespace dorv::relay
