#include "rsync_over_ssh.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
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

Result<double> RsyncOverSsh::copySeconds(const fs::path& source, const fs::path& target) {
  const std::string ssh = fmt::format(
      "ssh -F none -p {} -i {} -c {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o LogLevel=ERROR",
      port_, (dir_ / "client_key").string(), kCipher);
  const auto started = Clock::now();
  // -t keeps the file's time, as the copy job does.
  auto run = testing::runProgram({"/usr/bin/rsync", "-t", "-e", ssh, "127.0.0.1:" + source.string(), target.string()},
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kCopyLimit));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!run) return run.error();
  if (run->exitCode != 0) return Error::make(fmt::format("rsync exited {}: {}", run->exitCode, run->output));
  return seconds;
}

}  // namespace dorv::bench
