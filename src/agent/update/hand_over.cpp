// The last steps before the new build starts: imported drives are flushed, and the server is
// told, so that it restores the sessions once the agent is back and can ask the computers that
// use this one's drives to flush their copies first.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/update/self_update.h"
#include "base/log.h"
#include "proto/catalogue.h"

namespace dorv::agent::update {

namespace {
using namespace std::chrono_literals;
constexpr auto kFlushLimit = 5s;
constexpr auto kAnswerWithin = 2s;
constexpr std::string_view kFlushFirst = "flush";
}  // namespace

Task<int> SelfUpdate::flushImportsWait(timing::Duration limit) {
  const Context window = Context::background().withTimeout(limit);
  const FlushOutcome flushed = co_await workload_.flushImports(window);
  window.cancel();
  if (!flushed.finished) {
    log::warn("update: an imported volume did not finish its flush, restarting anyway", {{"wait", limit}});
  }
  co_return flushed.devices;
}

Task<void> SelfUpdate::handOver(std::string version) {
  using namespace asio::experimental::awaitable_operators;
  const bool up = channelUp();
  const int64_t sessions = workload_.sessions();
  const int devices = co_await flushImportsWait(kFlushLimit);
  if (devices > 0) log::info("update: imported volumes flushed before the restart", {{"devices", int64_t{devices}}});
  if (!up) co_return;

  (void)restartAck_.try_receive([](boost::system::error_code, std::string) {});
  proto::Msg notice;
  notice.Type = proto::type::kAgentRestarting;
  notice.Body = version;
  co_await agent_.send(std::move(notice));
  // The process ends after this whatever happens: nothing but the limit can cut the wait.
  const Context wait = Context::background();
  auto answer = co_await (sleepFor(wait, kAnswerWithin) ||
                          restartAck_.async_receive(asio::as_tuple(asio::use_awaitable)));
  if (answer.index() == 0 || std::get<0>(std::get<1>(answer))) {
    log::warn("update: the server did not answer agent.restarting, restarting anyway",
              {{"to", version}, {"sessions", sessions}});
    co_return;
  }
  log::info("update: sessions handed to the server, restarting", {{"to", version}, {"sessions", sessions}});
  if (std::get<1>(std::get<1>(answer)) == kFlushFirst) {
    log::info("update: the receivers flush their volumes first", {{"wait", timing::Duration(kFlushLimit)}});
    (void)co_await sleepFor(wait, kFlushLimit);
  }
}

}  // namespace dorv::agent::update
