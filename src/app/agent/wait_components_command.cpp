// "wait-components": the product installer waits here until the keeper has installed the
// components, printing each one it is installing.

#include <functional>
#include <ostream>

#include "agent/components/component.h"
#include "agent/components/wait_components.h"
#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/run_command.h"
#include "base/offload.h"
#include "base/paths.h"
#include "base/strings.h"

namespace dorv::app {

namespace {
constexpr auto kWaitLimit = std::chrono::minutes(30);
}  // namespace

int waitComponentsCommand(const std::vector<std::string>& args, Console& io) {
  if (!args.empty()) {
    io.err << "usage: dorv-agent wait-components\n";
    return 2;
  }
  bool ready = false;
  AgentLoop wait = [&io, &ready](Context ctx) -> Task<Error> {
    auto readStamp = [] { return agent::nativeHostSignals()->installationStamp(); };
    std::string stamp = co_await offload(readStamp);
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    std::function<void(const std::string&)> progress = [&io](const std::string& pending) {
      for (const auto& name : split(pending, ',')) io.out << "installing: " << trimSpace(name) << "\n";
    };
    const std::string file = joinPath(dataDir(), "components.json");
    Error err = co_await agent::WaitComponents(ctx, file, stamp, kWaitLimit, progress);
    ready = !err;
    co_return err;
  };
  int code = runInForeground(wait, io);
  if (code == 0 && ready) io.out << "components: ok\n";
  return code;
}

}  // namespace dorv::app
