#include "platform/sim/posix_env.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace dorv::plat::sim {

namespace {

std::mutex handlersMu;
std::vector<std::function<void()>> handlers;

// SIGINT and SIGTERM are taken by a thread that waits for them with sigwait, so handlers run
// as ordinary code, not in a signal handler. The signals are blocked in the calling thread,
// which callers do early, before other threads start.
void startSignalThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::vector<std::function<void()>> copy;
        {
          std::lock_guard lock(handlersMu);
          copy = handlers;
        }
        for (auto& fn : copy) fn();
      }
    }).detach();
  });
}

}  // namespace

std::optional<std::string> PosixEnv::getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> PosixEnv::exePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::make(std::string("readlink /proc/self/exe: ") + std::strerror(errno), errno);
  return std::string(buf, static_cast<size_t>(n));
}

std::string PosixEnv::tempDir() {
  auto dir = getenv("TMPDIR");
  return dir && !dir->empty() ? *dir : "/tmp";
}

Result<std::string> PosixEnv::userConfigDir() {
  if (auto appData = getenv("APPDATA"); appData && !appData->empty()) return *appData;
  if (auto xdg = getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = getenv("HOME"); home && !home->empty()) return *home + "/.config";
  return Error::make("neither APPDATA, XDG_CONFIG_HOME nor HOME is set");
}

void PosixEnv::onInterrupt(std::function<void()> fn) {
  {
    std::lock_guard lock(handlersMu);
    handlers.push_back(std::move(fn));
  }
  startSignalThread();
}

}  // namespace dorv::plat::sim
