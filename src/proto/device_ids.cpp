/*
 * Checks and takes apart USB bus ids, port names and Windows instance ids by their text alone,
 * without asking the system whether the device exists. Malformed input gives false or an empty
 * string, not an error.
 */
#include "proto/device_ids.h"

#include <algorithm>

#include "base/strings.h"

namespace dorv::proto {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Lower-case digits fail, which is fine for ModelOf because it upper-cases the id first.
bool isUpperHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }

bool isHex4(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), isUpperHex);
}

// Consumes 1 to 3 digits at s[i]; false when there are none or more than three.
bool takeNumber(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  size_t n = i - start;
  return n >= 1 && n <= 3;
}

}  // namespace

bool ValidBusID(std::string_view s) {
  size_t i = 0;
  // The bounds test must come before s[i++], which reads the separator and steps past it.
  if (!takeNumber(s, i) || i >= s.size() || s[i++] != '-' || !takeNumber(s, i)) return false;
  for (int levels = 0; i < s.size(); ++levels) {
    // The level limit is tested first, so a sixth ".port" fails. For "2-1.3.4" the loop runs
    // twice, taking ".3" and ".4"; a trailing dot fails because no digit follows.
    if (levels == 5 || s[i++] != '.' || !takeNumber(s, i)) return false;
  }
  return true;
}

bool ValidPortName(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  for (char c : s) {
    bool alnum = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("()#.,_ -").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Text after the four product digits is ignored: "usb\vid_046d&pid_c52b&mi_00\7" gives
// "046D:C52B".
std::string ModelOf(std::string_view instanceID) {
  constexpr std::string_view kVid = "USB\\VID_";
  constexpr std::string_view kPid = "&PID_";
  std::string id = toUpper(instanceID);
  std::string_view rest = id;
  if (!startsWith(rest, kVid)) return "";
  rest.remove_prefix(kVid.size());
  std::string_view vid = rest.substr(0, 4);
  // Removes what substr really returned, which may be under four characters when the id is cut
  // short.
  rest.remove_prefix(vid.size());
  if (!startsWith(rest, kPid)) return "";
  rest.remove_prefix(kPid.size());
  std::string_view pid = rest.substr(0, 4);
  if (!isHex4(vid) || !isHex4(pid)) return "";
  return std::string(vid) + ":" + std::string(pid);
}

// "USB\VID_0781&PID_5581\4C53" has a serial; with "5&2AB&0&1" as the third part it has none. The
// "&" in the second part does not matter.
bool HasSerial(std::string_view instanceID) {
  std::vector<std::string> parts = split(instanceID, '\\');
  return parts.size() == 3 && !parts[2].empty() && parts[2].find('&') == std::string::npos;
}

}  // namespace dorv::proto
