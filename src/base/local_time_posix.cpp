/*
 * Fills LocalTm from localtime_r, taking the offset from tm_gmtoff.
 */
#include "base/local_time.h"

namespace dorv {

LocalTm localTm(std::time_t t) {
  LocalTm out;
  localtime_r(&t, &out.tm);
  out.utcOffsetSeconds = out.tm.tm_gmtoff;
  return out;
}

}  // namespace dorv
