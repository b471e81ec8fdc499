#include "platform/sim/posix_runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/command_line.h"
#include "platform/sim/errno_error.h"

namespace dorv::plat::sim {

namespace {

using namespace std::chrono_literals;
constexpr auto kPipeGrace = 5s;
constexpr auto kPollSlice = 20ms;

struct Pipe {
  int r = -1, w = -1;
  Error open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    r = fds[0];
    w = fds[1];
    return {};
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
};

std::vector<std::string> argvOf(const RunRequest& request) {
  if (request.rawCmdLine) return splitCommandLine(*request.rawCmdLine);
  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  return argv;
}

// Like a Windows child process, a tool inherits only its standard handles: a socket of this
// process kept open by a long-lived tool would keep its connection from ever closing.
void closeOnExecAbove2() {
  // The descriptors are marked, not closed, because the report pipe must stay writable until execv
  // succeeds. The loop covers kernels without this call.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const std::vector<char*>& argv, int in, int out, int err, int report) {
  closeOnExecAbove2();
  ::setpgid(0, 0);
  // Ignored signals and the blocked mask survive execv. Without the resets here and below, a tool
  // would inherit the ignored SIGPIPE and, where the calling thread blocks SIGINT and SIGTERM,
  // that block too.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execv(argv[0], argv.data());
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void appendCapped(std::string& buf, const char* data, size_t n, size_t limit) {
  // Bytes beyond the limit are dropped: with 8 held, a limit of 10 and 5 arriving, 2 are kept. The
  // caller goes on reading the pipe, so the tool does not stall on a full one.
  if (buf.size() < limit) buf.append(data, std::min(n, limit - buf.size()));
}

struct Reader {
  int* fd;
  std::string* into;
};

}  // namespace

RunOutcome PosixRunner::run(const RunRequest& request, const Context& ctx) {
  // A tool that exits without reading its input must not take this process down with SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (Error ended = ctx.err()) return endedBeforeStart(ended);
  RunOutcome outcome;
  std::vector<std::string> words = argvOf(request);
  if (words.empty() || words[0].empty()) {
    outcome.sysErr = Error::make("no program to run", ENOENT);
    return outcome;
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Pipe in, out, err, report;
  for (Pipe* p : {&in, &out, &err, &report}) {
    if (Error e = p->open()) {
      outcome.sysErr = e;
      return outcome;
    }
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    outcome.sysErr = errnoError("fork", errno);
    return outcome;
  }
  if (pid == 0) execChild(argv, in.r, out.w, request.mergeOutput ? out.w : err.w, report.w);

  ::setpgid(pid, pid);  // also here, so the group exists before any kill below
  Pipe::closeFd(in.r);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  Pipe::closeFd(report.w);
  int execErr = 0;
  if (::read(report.r, &execErr, sizeof execErr) == sizeof execErr) {
    ::waitpid(pid, nullptr, 0);
    outcome.sysErr = errnoError("exec " + words[0], execErr);
    return outcome;
  }
  outcome.started = true;

  if (request.stdinData.empty()) Pipe::closeFd(in.w);
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  size_t stdinSent = 0;

  std::vector<Reader> readers{{&out.r, &outcome.out}};
  if (!request.mergeOutput) readers.push_back({&err.r, &outcome.err});
  for (auto& r : readers) ::fcntl(*r.fd, F_SETFL, O_NONBLOCK);

  auto deadline = timing::Clock::now() + request.timeout;
  bool killed = false;
  auto killGroup = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
    deadline = timing::Clock::now() + kPipeGrace;
  };

  int status = 0;
  bool reaped = false;
  while (true) {
    if (!killed && (ctx.done() || timing::Clock::now() >= deadline)) {
      (ctx.done() ? outcome.canceled : outcome.timedOut) = true;
      killGroup();
    } else if (killed && timing::Clock::now() >= deadline) {
      break;  // the grace for the pipes is over; whatever holds them is left alone
    }
    bool readersOpen = false;
    std::vector<pollfd> fds;
    for (auto& r : readers) {
      if (*r.fd >= 0) fds.push_back({*r.fd, POLLIN, 0}), readersOpen = true;
    }
    if (in.w >= 0) fds.push_back({in.w, POLLOUT, 0});
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    if (!readersOpen && reaped) break;
    if (fds.empty()) {
      std::this_thread::sleep_for(kPollSlice);
      continue;
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(kPollSlice.count()));
    for (auto& r : readers) {
      if (*r.fd < 0) continue;
      char buf[16384];
      ssize_t n = ::read(*r.fd, buf, sizeof buf);
      if (n > 0) {
        appendCapped(*r.into, buf, static_cast<size_t>(n), request.outputLimit);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        Pipe::closeFd(*r.fd);
      }
    }
    if (in.w >= 0) {
      ssize_t n = ::write(in.w, request.stdinData.data() + stdinSent, request.stdinData.size() - stdinSent);
      if (n > 0) stdinSent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdinSent == request.stdinData.size()) Pipe::closeFd(in.w);
    }
  }
  if (!reaped) {
    if (!killed) killGroup();
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
    if (outcome.exitCode == kWideExitStatus) outcome.exitCode = world_.takeWideExit(pid).value_or(outcome.exitCode);
  } else if (WIFSIGNALED(status)) {
    outcome.exitCode = 128 + WTERMSIG(status);
  }
  return outcome;
}

Result<uint32_t> PosixRunner::spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                            std::optional<std::string> stdinData) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Pipe in, pidPipe, report;
  for (Pipe* p : {&in, &pidPipe, &report}) {
    if (Error e = p->open()) return e;
  }
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = ::fork();
  if (child < 0) return errnoError("fork", errno);
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the program is adopted by another process and this one
    // need not reap it. A failed fork sends -1, which the parent reports as not started.
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      int32_t g = grandchild;
      (void)!::write(pidPipe.w, &g, sizeof g);
      ::_exit(0);
    }
    execChild(argv, stdinData ? in.r : devNull, devNull, devNull, report.w);
  }
  ::close(devNull);
  ::waitpid(child, nullptr, 0);
  Pipe::closeFd(pidPipe.w);
  Pipe::closeFd(report.w);
  Pipe::closeFd(in.r);
  int32_t grandchild = -1;
  if (::read(pidPipe.r, &grandchild, sizeof grandchild) != sizeof grandchild || grandchild <= 0) {
    return Error::make("spawn " + program + ": could not start");
  }
  int execErr = 0;
  if (::read(report.r, &execErr, sizeof execErr) == sizeof execErr) return errnoError("exec " + program, execErr);
  // The write end closes when this function returns, which gives the program end of file after the
  // data.
  if (stdinData) {
    (void)!::write(in.w, stdinData->data(), stdinData->size());
  }
  return static_cast<uint32_t>(grandchild);
}

}  // namespace dorv::plat::sim
