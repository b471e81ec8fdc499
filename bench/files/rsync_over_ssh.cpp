#include "rsync_over_ssh.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "rig/loopback_ports.h"

namespace dorv::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCopyLimit = 600s;
constexpr const char* kCipher = "aes256-gcm@openssh.com";

Error makeKey(const fs::path& file) {
  auto made = testing::runProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file.string()});
  if (!made) return made.error();
  if (made->exitCode != 0) return Error::make("ssh-keygen: " + made->output);
  return {};
}

std::string sshdConfig(const fs::path& dir, uint16_t port) {
  return fmt::format(
      "ListenAddress 127.0.0.1:{}\nHostKey {}\nAuthorizedKeysFile {}\nPidFile none\nStrictModes no\n"
      "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
      "PermitRootLogin prohibit-password\nCiphers {}\nCompression no\nLogLevel ERROR\n",
      port, (dir / "host_key").string(), (dir / "client_key.pub").string(), kCipher);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds of this process's children that have ended and been waited for: rsync and the
// ssh it ran.
double endedChildrenCpu() {
  rusage use{};
  ::getrusage(RUSAGE_CHILDREN, &use);
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// The same, as sshd counts it for the connections it has reaped: each one's sshd and the
// rsync server under it.
double reapedBySshd(pid_t sshd) {
  std::ifstream in(fmt::format("/proc/{}/stat", sshd));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long cutime = 0, cstime = 0;
  // State is the third field of the line; the children's user and system times the 16th and 17th.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i == 16) cutime = std::stol(field);
    if (i == 17) cstime = std::stol(field);
  }
  return static_cast<double>(cutime + cstime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether sshd still has a connection's process that it has not reaped.
bool sshdHasChildren(pid_t sshd) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", sshd, sshd));
  std::string any;
  return static_cast<bool>(in >> any);
}

}  // namespace

RsyncOverSsh::~RsyncOverSsh() {
  if (sshd_) sshd_->stop(2s);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

Result<std::unique_ptr<RsyncOverSsh>> RsyncOverSsh::start() {
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/rsync"}) {
    if (!fs::exists(program)) return Error::make(fmt::format("{} is not installed", program));
  }
  std::unique_ptr<RsyncOverSsh> rig(new RsyncOverSsh());
  rig->dir_ = fs::temp_directory_path() / ("dorv-sshd-" + randomHex(6));
  fs::create_directories(rig->dir_);
  // sshd refuses to start as root without its privilege separation folder.
  std::error_code ignored;
  fs::create_directories("/run/sshd", ignored);
  for (const char* key : {"host_key", "client_key"}) {
    if (Error err = makeKey(rig->dir_ / key)) return err;
  }
  rig->port_ = freeLoopbackPort();
  const fs::path config = rig->dir_ / "sshd_config";
  std::ofstream(config) << sshdConfig(rig->dir_, rig->port_);
  auto sshd = testing::ChildProcess::start({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
  if (!sshd) return sshd.error();
  rig->sshd_ = std::move(*sshd);
  for (int i = 0; i < 100; ++i) {
    if (acceptingOnLoopback(rig->port_)) return rig;
    if (rig->sshd_->wait(50ms) >= 0) break;
  }
  return Error::make("sshd did not start listening: " + rig->sshd_->output());
}

Result<RsyncOverSsh::Run> RsyncOverSsh::copy(const fs::path& source, const fs::path& target) {
  const std::string ssh = fmt::format(
      "ssh -F none -p {} -i {} -c {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o LogLevel=ERROR",
      port_, (dir_ / "client_key").string(), kCipher);
  const pid_t sshd = sshd_->pid();
  const double cpuBefore = endedChildrenCpu() + reapedBySshd(sshd);
  const auto started = Clock::now();
  // -t keeps the file's time, as the copy job does.
  auto run = testing::runProgram({"/usr/bin/rsync", "-t", "-e", ssh, "127.0.0.1:" + source.string(), target.string()},
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kCopyLimit));
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  if (!run) return run.error();
  if (run->exitCode != 0) return Error::make(fmt::format("rsync exited {}: {}", run->exitCode, run->output));
  // The server's side is counted once sshd has reaped its connection, a moment after the copy.
  for (int i = 0; i < 200 && sshdHasChildren(sshd); ++i) std::this_thread::sleep_for(10ms);
  return Run{secs, endedChildrenCpu() + reapedBySshd(sshd) - cpuBefore};
}

}  // namespace dorv::bench
