/*
 * Spawns a program with its standard output and error joined in one pipe, which a reader thread
 * drains into a mutex-guarded string while the caller polls, waits or signals. Once an exit is
 * collected, reaped_ is set and the code kept: later waits answer from memory, and no signal goes
 * to a pid the system may have reused. reaped_ and exitCode_ have no lock, so waiting and stopping
 * belong on one thread.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace dorv::testing {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// Waits up to `limit` for `pid` to end; the exit code, or -1 when it still runs.
int waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A program killed by SIGKILL (9) gives 128 + 9 = 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return 128;
    // Checked after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& env) {
  if (argv.empty()) return errorf("child process: no program");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Runs after the inherited variables are in the map, so a name in both takes the caller's value.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
  // These pointers lead into envText and argCopy, so both must be complete before data() is taken
  // and must live until the spawn returns.
  std::vector<char*> envp, args;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of spawned programs; the dup2 copies lack
  // the flag and survive. A stray write end would keep the reader from seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("child process: pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  // No PATH search happens here, and the error comes back as the return value, not in errno.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errorf("child process {}: {}", argv[0], std::strerror(rc));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, fds[0]));
  // The raw pointer stays valid when the unique_ptr moves, and the destructor joins the thread
  // before the object goes.
  child->reader_ = std::thread([raw = child.get()] { raw->collect(); });
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  ::close(outFd_);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (reaped_) return exitCode_;
  int code = waitForExit(pid_, limit);
  if (code < 0) return code;
  reaped_ = true;
  exitCode_ = code;
  // The pipe ends with the child; what it wrote last is then read.
  if (reader_.joinable()) reader_.join();
  return code;
}

void ChildProcess::collect() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Locked only after read returns, so output() never waits for a silent child.
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void ChildProcess::terminate() {
  if (!reaped_) ::kill(pid_, SIGTERM);
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (reaped_) return exitCode_;
  terminate();
  int code = wait(grace);
  if (code >= 0) return code;
  ::kill(pid_, SIGKILL);
  return wait(std::chrono::seconds(10));
}

Result<ProgramRun> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto child = ChildProcess::start(argv);
  if (!child) return child.error();
  int code = (*child)->wait(limit);
  if (code < 0) {
    (*child)->stop();
    // The stop above allows its default 10 s after SIGTERM, so a 30 s limit can take 40 s or more.
    return errorf("{}: still running after {} ms", argv[0], limit.count());
  }
  return ProgramRun{code, (*child)->output()};
}

}  // namespace dorv::testing
