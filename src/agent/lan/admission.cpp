/*
 * Counts authentications in progress per host and overall under one mutex, so testing a limit and
 * taking a place are one step.
 */
#include "agent/lan/admission.h"

namespace dorv::agent::lan {

Admission::Verdict Admission::enter(const std::string& host) {
  std::lock_guard lock(mu);
  int& n = perHost[host];
  if (n >= kPerHost) return Verdict::hostFull;
  if (busy >= kSlots) {
    // The lookup above has just inserted a zero for this host, which must not stay.
    if (n == 0) perHost.erase(host);
    return Verdict::allBusy;
  }
  ++n;
  ++busy;
  return Verdict::admitted;
}

void Admission::leave(const std::string& host) {
  std::lock_guard lock(mu);
  --busy;
  auto it = perHost.find(host);
  if (it != perHost.end() && --it->second < 1) perHost.erase(it);
}

}  // namespace dorv::agent::lan
