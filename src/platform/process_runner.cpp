#include "platform/process_runner.h"

namespace dorv::plat {

RunOutcome endedBeforeStart(const Error& ended) {
  RunOutcome outcome;
  outcome.timedOut = ended.is(kDeadlineExceeded);
  outcome.canceled = !outcome.timedOut;
  outcome.sysErr = ended;
  return outcome;
}

}  // namespace dorv::plat
