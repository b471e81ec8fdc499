#pragma once

#include <chrono>

namespace dorv::timing {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Every wait the system defines in seconds or minutes (back-offs, time-outs, poll periods) is
// taken through `scaled`, so a test can run a 300-second back-off in a fraction of a second.
// Logs and reports keep the nominal value.
void setScale(double factor);  // 1 = real time; 1000 = a thousand times faster
double scale();
Duration scaled(Duration nominal);

// Go's duration text ("300ms", "5m0s", "1h2m3.5s"), used in logs and messages.
std::string formatDuration(Duration d);

}  // namespace dorv::timing
