#include "app/agent/run_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "app/agent/run_agent.h"

namespace dorv::app {

namespace {

Error escapedError(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return errorf("unexpected exception: {}", e.what());
  } catch (...) {
    return Error::make("unexpected exception");
  }
}

}  // namespace

int runInForeground(const AgentLoop& loop, Console& io) {
  asio::io_context ioContext(1);
  auto ctx = Context::background().withCancel();
  asio::signal_set signals(ioContext, SIGINT, SIGTERM);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.cancel();
  });
  Error result;
  bool threw = false;
  asio::co_spawn(
      ioContext, [&]() -> Task<void> { result = co_await loop(ctx); },
      [&](const std::exception_ptr& escaped) {
        // A signal wait left pending would keep the run going after the agent ended.
        signals.cancel();
        if (escaped) {
          threw = true;
          result = escapedError(escaped);
        }
      });
  ioContext.run();
  // An exception is never a shutdown, even one that came while the run was being cancelled.
  if (result && (threw || !ctx.done())) return fail(io, result);
  return 0;
}

// "run": the agent in the foreground until Ctrl+C or a termination signal (exit code 0).
int runCommand(const std::vector<std::string>&, Console& io) {
  return runInForeground(runAgent, io);
}

}  // namespace dorv::app
