#pragma once

#include <ctime>

namespace dorv {

// The local calendar time of `t` and how far local time is ahead of UTC at that moment.
struct LocalTm {
  std::tm tm{};
  long utcOffsetSeconds = 0;
};
LocalTm localTm(std::time_t t);

}  // namespace dorv
