#pragma once

// The copy people make instead: rsync over SSH, from an sshd the benchmark starts on loopback
// with keys it makes (cipher aes256-gcm, as both ends encrypt and check what arrives).

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "support/child_process.h"

namespace dorv::bench {

class RsyncOverSsh {
 public:
  // Fails when openssh-server, the ssh client or rsync is not installed.
  static Result<std::unique_ptr<RsyncOverSsh>> start();
  ~RsyncOverSsh();

  struct Run {
    double seconds = 0;  // wall time of the copy
    double cpu = 0;      // CPU seconds of its four processes: rsync and ssh, sshd and rsync
  };
  // What `rsync` took to fetch `source` from the sshd into `target`; an error when it failed.
  Result<Run> copy(const std::filesystem::path& source, const std::filesystem::path& target);

 private:
  RsyncOverSsh() = default;

  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> sshd_;
  uint16_t port_ = 0;
};

}  // namespace dorv::bench
