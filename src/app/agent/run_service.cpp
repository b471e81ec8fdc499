#include "app/agent/run_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/diag/log_tail.h"
#include "agent/state/claim_pipe.h"
#include "app/agent/config.h"
#include "app/agent/run_agent.h"
#include "app/service/data_folder.h"
#include "app/service/rotating_log.h"
#include "app/service/service_commands.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/host.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

using plat::ServiceState;

constexpr auto kStopLimit = std::chrono::seconds(20);

void useLogFile() {
  auto file = RotatingLog::open(joinPath(dataDir(), "agent.log"));
  if (!file) {
    log::error("log file", {{"err", file.error()}});  // standard error stays the log
    return;
  }
  agent::setLogFilePath((*file)->path());
  auto writer = [log = *file](std::string_view line) { log->write(line); };
  log::setSink(std::make_shared<log::LineSink>(log::LineSink::Form::Text, writer));
}

Task<void> agentTask(Context ctx) {
  log::info("dorv-agent service", {{"version", std::string(proto::kVersion)}});
  Error err = co_await runAgent(ctx);
  // An error after cancellation is the ordinary result of a stop and is not logged.
  if (err && !ctx.done()) log::error("agent", {{"err", err}});
}

int serviceBody(const Context& stop, const plat::ServiceHost::Report& report) {
  report(ServiceState::StartPending);
  // Must come before the log is opened, since it may rename the folder that agent.log goes into.
  prepareDataDir(dataDir());
  useLogFile();

  std::mutex mu;
  std::condition_variable changed;
  bool agentEnded = false;
  auto agentCtx = Context::background().withCancel();
  asio::io_context io(1);
  asio::co_spawn(io, agentTask(agentCtx), [&](const std::exception_ptr&) {
    std::lock_guard lock(mu);
    agentEnded = true;
    changed.notify_all();
  });
  auto stopAsked = stop.onDone([&] {
    // Taking the lock keeps the notification from falling between the waiter's check and its
    // sleep, where it would be lost.
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::thread agentThread([&io] { io.run(); });
  std::thread claimThread([agentCtx] { agent::ServeClaim(agentCtx); });
  report(ServiceState::Running);

  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return agentEnded || stop.done(); });
  // When the agent's end and a stop coincide, the stop wins and the code is 0.
  const bool byItself = agentEnded && !stop.done();
  if (!byItself) {
    report(ServiceState::StopPending);
    agentCtx.cancel();
    if (!changed.wait_for(lock, kStopLimit, [&] { return agentEnded; })) {
      log::warn("agent did not stop in time");
    }
  }
  // The agent's completion handler needs mu, so joining with it held could deadlock.
  lock.unlock();
  // When the agent ended by itself nothing has cancelled this context yet, and the claim thread
  // still runs on it.
  agentCtx.cancel();
  io.stop();
  agentThread.join();
  claimThread.join();
  return byItself ? 1 : 0;
}

}  // namespace

int runService() {
  auto code = plat::host().serviceHost->runService(kServiceName, serviceBody);
  return code ? *code : 1;
}

}  // namespace dorv::app
