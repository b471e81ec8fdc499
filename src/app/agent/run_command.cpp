#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "app/agent/commands.h"
#include "app/agent/run_agent.h"

namespace dorv::app {

// "run": the agent in the foreground until Ctrl+C or a termination signal (exit code 0).
int runCommand(const std::vector<std::string>&, Console& io) {
  asio::io_context ioContext(1);
  auto ctx = Context::background().withCancel();
  asio::signal_set signals(ioContext, SIGINT, SIGTERM);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.cancel();
  });
  Error result;
  asio::co_spawn(ioContext, [&]() -> Task<void> {
    result = co_await runAgent(ctx);
    signals.cancel();
  }, asio::detached);
  ioContext.run();
  if (result && !ctx.done()) return fail(io, result);
  return 0;
}

}  // namespace dorv::app
