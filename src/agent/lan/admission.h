#pragma once

// Limits on connections still authenticating: four from one host, sixteen in all. An
// established session counts against neither.

#include <map>
#include <mutex>
#include <string>

namespace dorv::agent::lan {

class Admission {
 public:
  static constexpr int kPerHost = 4;
  static constexpr int kSlots = 16;

  enum class Verdict { admitted, hostFull, allBusy };

  // On `admitted` the caller must `leave` with the same host when the authentication is over.
  Verdict enter(const std::string& host);
  void leave(const std::string& host);

 private:
  std::mutex mu;
  std::map<std::string, int> perHost;  // (mu) hosts with a count of 1 or more
  int busy = 0;                        // (mu)
};

}  // namespace dorv::agent::lan
