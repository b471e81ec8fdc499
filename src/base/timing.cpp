/*
 * Speeds up waits by one process-wide factor and writes durations as text. Only scaled applies the
 * factor; formatDuration prints the value it is given.
 */
#include "base/timing.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace dorv::timing {

namespace {
std::atomic<double> g_scale{1.0};
}

// A zero, negative or NaN factor becomes 1, so scaled never divides by zero.
void setScale(double factor) { g_scale.store(factor > 0 ? factor : 1.0); }

double scale() { return g_scale.load(); }

Duration scaled(Duration nominal) {
  double s = g_scale.load();
  // At factor 1 the value skips the trip through double and stays exact. Otherwise the result is
  // cut toward zero: 300 s at factor 1000 gives 300 ms.
  if (s == 1.0) return nominal;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
      static_cast<double>(nominal.count()) / s));
}

namespace {
// Fraction digits of v / unit without trailing zeros, as Go writes them.
std::string fraction(unsigned long long v, unsigned long long unit) {
  std::string out = std::to_string(v / unit);
  unsigned long long rest = v % unit;
  if (rest == 0) return out;
  std::string digits;
  // Walks down the decimal places, keeping inner zeros: 1050 with unit 1000 gives "050", trimmed
  // to "1.05".
  for (unsigned long long u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + (rest / u) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}
}  // namespace

std::string formatDuration(Duration d) {
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as unsigned also works for the smallest value, whose positive does not fit a long
  // long.
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns)
                                : static_cast<unsigned long long>(ns);
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fraction(u, 1000ULL) + "\u00b5s";
  if (u < 1000000000ULL) return sign + fraction(u, 1000000ULL) + "ms";
  unsigned long long secNs = 1000000000ULL;
  unsigned long long hours = u / (3600 * secNs);
  unsigned long long minutes = (u / (60 * secNs)) % 60;
  std::string seconds = fraction(u % (60 * secNs), secNs) + "s";
  // Minutes stay even when zero: 3600 s is "1h0m0s".
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

}  // namespace dorv::timing
