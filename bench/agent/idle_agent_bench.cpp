// What an idle agent costs: the real dorv-agent program, connected to the reference server
// (in this process, on 127.0.0.1) and told nothing, measured from outside through /proc.
// DORV_IDLE_SECONDS sets the idle interval (default 45, which spans two keep-alive pings).
// IdleAgent runs outside a simulated computer, so no tool is found and the inventory loop has
// nothing to do; IdleAgentSharing runs on a simulated computer with three USB devices, so every
// 3 s the loop runs `usbipd state` and reads the device tree.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "net/server/http_server.h"
#include "sim/world/world_builder.h"
#include "server/core/endpoints.h"
#include "server/core/hub.h"
#include "server/core/store.h"
#include "support/child_process.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;

struct ProcSample {
  double rssMiB = 0;
  double peakRssMiB = 0;
  double cpuSeconds = 0;          // user + system
  double childrenCpuSeconds = 0;  // of the tool runs it waited for
};

double statusMiB(const std::string& status, const std::string& key) {
  size_t at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + key.size() + 1, nullptr) / 1024.0;
}

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::string proc = "/proc/" + std::to_string(pid);
  if (auto status = readFile(proc + "/status")) {
    s.rssMiB = statusMiB(*status, "VmRSS");
    s.peakRssMiB = statusMiB(*status, "VmHWM");
  }
  if (auto stat = readFile(proc + "/stat")) {
    // The fields after the command name, which may hold spaces: state is the first, utime
    // and stime the 12th and 13th.
    std::istringstream rest(stat->substr(stat->rfind(')') + 2));
    std::string field;
    // cutime and cstime follow.
    double ticks = 0, childTicks = 0;
    for (int i = 1; i <= 15 && rest >> field; ++i) {
      if (i == 12 || i == 13) ticks += std::strtod(field.c_str(), nullptr);
      if (i == 14 || i == 15) childTicks += std::strtod(field.c_str(), nullptr);
    }
    const auto perSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.cpuSeconds = ticks / perSecond;
    s.childrenCpuSeconds = childTicks / perSecond;
  }
  return s;
}

// dorv-server's store, hub and routes on a thread of their own, with one registered machine.
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::string& dir) {
    auto store = server::Store::open(dir + "/dorv-server.db");
    if (!store) {
      error_ = store.error().message();
      return;
    }
    store_ = std::move(*store);
    auto issued = store_->registerMachine("", "idle-bench", "hw-idle", "windows");
    if (!issued) {
      error_ = issued.error().message();
      return;
    }
    token_ = issued->token;
    hub_ = std::make_unique<server::Hub>(io_.get_executor(), *store_, server::HubOptions{});
    auto router = std::make_shared<net::server::Router>();
    server::addRoutes(*router, *hub_);
    net::server::ServerOptions options;
    auto listening = net::server::HttpServer::listen(io_.get_executor(), options, router);
    if (!listening) {
      error_ = listening.error().message();
      return;
    }
    http_ = std::move(*listening);
    http_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ReferenceServer() {
    if (!thread_.joinable()) return;
    asio::co_spawn(io_, http_->shutdown(1s), [this](std::exception_ptr) { io_.stop(); });
    thread_.join();
  }

  const std::string& error() const { return error_; }
  std::string base() const { return "http://" + http_->address(); }
  const std::string& token() const { return token_; }

 private:
  asio::io_context io_;
  std::unique_ptr<server::Store> store_;
  std::unique_ptr<server::Hub> hub_;
  std::unique_ptr<net::server::HttpServer> http_;
  std::thread thread_;
  std::string token_;
  std::string error_;
};

bool waitForOutput(testing::ChildProcess& child, const std::string& text, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (child.output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end || child.wait(0ms) >= 0) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void measureIdle(benchmark::State& state, bool simulatedComputer) {
  const char* idleText = std::getenv("DORV_IDLE_SECONDS");
  const auto idle = std::chrono::seconds(idleText ? std::atoi(idleText) : 45);
  std::string pattern = (std::filesystem::temp_directory_path() / "dorv-idle-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = pattern;
  {
    ReferenceServer server(dir);
    if (!server.error().empty()) {
      state.SkipWithError(server.error().c_str());
      return;
    }
    std::ofstream(dir + "/agent.json")
        << R"({"server":")" << server.base() << R"(","token":")" << server.token() << R"("})";
    std::map<std::string, std::string> env = {{"DORV_DIR", dir}};
    if (simulatedComputer) {
      const std::string world = dir + "/world";
      if (Error err = simworld::createWorld(world, {.simtool = DORV_SIMTOOL})) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      for (auto& [name, value] : simworld::worldEnv(world)) env[name] = value;
    }
    for (auto _ : state) {
      auto agent = testing::ChildProcess::start({DORV_AGENT_BIN, "run"}, env);
      if (!agent) {
        state.SkipWithError(agent.error().message().c_str());
        break;
      }
      if (!waitForOutput(**agent, "INFO connected", 30s)) {
        state.SkipWithError(("agent did not connect: " + (*agent)->output()).c_str());
        break;
      }
      std::this_thread::sleep_for(2s);  // let start-up work finish before the interval starts
      ProcSample before = sample((*agent)->pid());
      std::this_thread::sleep_for(idle);
      ProcSample after = sample((*agent)->pid());
      bool stillConnected = (*agent)->output().find("reconnecting") == std::string::npos;
      int exitCode = (*agent)->stop();

      double cpuMs = (after.cpuSeconds - before.cpuSeconds) * 1000;
      state.counters["rss_MiB"] = after.rssMiB;
      state.counters["peak_rss_MiB"] = after.peakRssMiB;
      state.counters["idle_s"] = static_cast<double>(idle.count());
      state.counters["idle_cpu_ms"] = cpuMs;
      state.counters["idle_cpu_percent"] = cpuMs / 10.0 / static_cast<double>(idle.count());
      state.counters["idle_cpu_ms_per_min"] = cpuMs * 60 / static_cast<double>(idle.count());
      state.counters["tool_runs_cpu_ms_per_min"] =
          (after.childrenCpuSeconds - before.childrenCpuSeconds) * 1000 * 60 / static_cast<double>(idle.count());
      state.counters["stayed_connected"] = stillConnected ? 1 : 0;
      state.counters["exit_code"] = exitCode;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void IdleAgent(benchmark::State& state) { measureIdle(state, false); }
void IdleAgentSharing(benchmark::State& state) { measureIdle(state, true); }

BENCHMARK(IdleAgent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(IdleAgentSharing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace dorv

BENCHMARK_MAIN();
