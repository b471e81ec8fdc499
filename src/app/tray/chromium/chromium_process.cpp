#include "app/tray/chromium/chromium_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/tray/chromium/loopback_flags.h"

namespace dorv::tray::chromium {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;
constexpr int kEndLimitMs = 5000;

std::vector<std::string> chromiumArgs(const std::string& userDataDir, int width, int height) {
  std::vector<std::string> args{kChromium};
  args.insert(args.end(), std::begin(kLoopbackFlags), std::end(kLoopbackFlags));
  args.insert(args.end(), {"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                           fmt::format("--window-size={},{}", width, height), "--user-data-dir=" + userDataDir,
                           "about:blank"});
  return args;
}

// Chromium writes its chosen port and the browser target's path there once it listens.
std::optional<std::string> readActivePort(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string port, path;
  if (!std::getline(in, port) || !std::getline(in, path) || port.empty() || path.empty()) return std::nullopt;
  return fmt::format("ws://127.0.0.1:{}{}", port, path);
}

}  // namespace

Result<std::unique_ptr<ChromiumProcess>> ChromiumProcess::start(const std::string& userDataDir, int width,
                                                                 int height) {
  if (::access(kChromium, X_OK) != 0) return Error::make(fmt::format("{} is not installed", kChromium));
  std::error_code ec;
  const auto dir = std::filesystem::absolute(userDataDir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::make(fmt::format("browser data folder {}: {}", dir.string(), ec.message()));
  const auto portFile = dir / "DevToolsActivePort";
  std::filesystem::remove(portFile, ec);

  const auto args = chromiumArgs(dir.string(), width, height);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int logFd = ::open((dir / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (logFd >= 0) ::close(logFd);
    return Error::make("start chromium: fork failed");
  }
  if (pid == 0) {
    // Its own process group, so the whole browser ends together; and it dies with the program.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (logFd >= 0) {
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  std::unique_ptr<ChromiumProcess> process(new ChromiumProcess(pid));

  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (true) {
    if (auto url = readActivePort(portFile)) {
      process->devtoolsURL_ = *url;
      return process;
    }
    if (process->endedWithin(0)) return Error::make("chromium ended before it listened for DevTools");
    if (std::chrono::steady_clock::now() > end) return Error::make("chromium did not listen for DevTools in time");
    std::this_thread::sleep_for(50ms);
  }
}

// Left unreaped, so that the group id cannot be taken by another process meanwhile.
bool ChromiumProcess::endedWithin(int millis) {
  for (int waited = 0;; waited += 20) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid == pid_) return true;
    if (waited >= millis) return false;
    std::this_thread::sleep_for(20ms);
  }
}

ChromiumProcess::~ChromiumProcess() {
  ::kill(-pid_, SIGTERM);
  if (!endedWithin(kEndLimitMs)) ::kill(-pid_, SIGKILL);
  if (endedWithin(kEndLimitMs)) {
    // Helpers of the browser still in its group once the browser itself has gone.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace dorv::tray::chromium
