/*
 * Reports to the server which watched programs are running. setWatch stores a normalised list and
 * wakes appsLoop, which otherwise looks about every three seconds and sends only when the result
 * differs from the last one sent.
 */
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/control/agent.h"
#include "base/strings.h"
#include "proto/catalogue.h"

namespace dorv::agent {

namespace {
constexpr size_t kMaxWatched = 64;
constexpr auto kAppsEvery = std::chrono::seconds(3);
}  // namespace

void Agent::setWatch(const std::vector<std::string>& names) {
  std::vector<std::string> list;
  for (const auto& name : names) {
    std::string clean = toLower(trimSpace(name));
    if (clean.empty()) continue;
    // Blank names do not use up the limit of 64, but duplicates do.
    if (list.size() == kMaxWatched) break;
    list.push_back(std::move(clean));
  }
  // Sorted so that the same names in another order do not count as a change.
  std::sort(list.begin(), list.end());
  bool changed;
  {
    std::lock_guard lock(mu);
    changed = list != watch;
    watch = std::move(list);
  }
  if (changed) watchCh.try_send(boost::system::error_code());
}

Task<void> Agent::appsLoop(Context ctx) {
  bool sentAny = false;
  std::vector<std::string> lastSent;
  using namespace asio::experimental::awaitable_operators;
  while (!ctx.done()) {
    std::vector<std::string> watched = watchList();
    // After a first report the loop goes on even with an empty list, so one last empty report can
    // clear the earlier one.
    if (!watched.empty() || sentAny) {
      auto names = watched.empty() ? Result<std::set<std::string>>(std::set<std::string>())
                                   : facts_.processNames();
      if (names) {
        std::vector<std::string> running;
        for (const auto& w : watched) {
          if (names->count(w)) running.push_back(w);
        }
        // The first report is sent even if nothing runs, although it equals the empty lastSent.
        if ((!sentAny && !watched.empty()) || running != lastSent) {
          proto::Msg m;
          m.Type = proto::type::kAppsRunning;
          m.Apps = running;
          co_await send(std::move(m));
          sentAny = true;
          lastSent = std::move(running);
        }
      }
    }
    asio::steady_timer timer(executor_, timing::scaled(kAppsEvery));
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              watchCh.async_receive(asio::as_tuple(asio::use_awaitable)) || waitDone(ctx));
  }
}

}  // namespace dorv::agent
