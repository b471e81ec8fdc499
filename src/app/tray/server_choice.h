#pragma once

// Which of the server's addresses answers: the configured one unless it is down and one of the
// maker's alternates answers.

#include <mutex>
#include <string>

#include "base/async.h"

namespace dorv::tray {

class ServerChoice {
 public:
  // Probes the candidates of `site` ("/healthz", 3 s each) and keeps the reachable one; empty
  // when the first answers or there is no other.
  Task<void> checkMain(std::string site);
  // The kept choice when it is one of `base`'s candidates, else `base`.
  std::string via(const std::string& base) const;

 private:
  mutable std::mutex mu_;
  std::string choice_;  // (mu_)
};

}  // namespace dorv::tray
