#pragma once

// Whether the running build has proved itself by reaching the server: a new build that does
// not within its window is rolled back.

#include "base/async.h"

namespace dorv::agent::update {

// Closes once and stays closed.
class HealthySignal {
 public:
  void mark() const { signal_.cancel(); }
  bool marked() const { return signal_.done(); }
  // True once marked; false when `ctx` ends first.
  Task<bool> wait(Context ctx) const;

 private:
  Context signal_ = Context::background().withCancel();
};

// The process's own signal.
const HealthySignal& processHealthy();

// The control channel connected, or an unattended pairing reached the server.
void MarkHealthy();

}  // namespace dorv::agent::update
