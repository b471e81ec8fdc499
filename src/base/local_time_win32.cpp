#include "base/local_time.h"

namespace dorv {

LocalTm localTm(std::time_t t) {
  LocalTm out;
  localtime_s(&out.tm, &t);
  // The C runtime has no offset field: read the local fields back as if they were UTC.
  std::tm fields = out.tm;
  out.utcOffsetSeconds = static_cast<long>(_mkgmtime(&fields) - t);
  return out;
}

}  // namespace dorv
