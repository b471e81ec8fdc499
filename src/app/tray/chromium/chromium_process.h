#pragma once

// A headless Chromium of the machine, with its DevTools endpoint on a loopback port, kept to
// loopback: its background services are off and any other address goes to a dead proxy port.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace dorv::tray::chromium {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class ChromiumProcess {
 public:
  // Starts Chromium over `userDataDir` (made if missing) with a viewport of width × height and
  // waits, within a limit, for the browser's DevTools WebSocket URL.
  static Result<std::unique_ptr<ChromiumProcess>> start(const std::string& userDataDir, int width, int height);
  ~ChromiumProcess();  // ends the browser and every process it started
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  const std::string& devtoolsURL() const { return devtoolsURL_; }
  pid_t pid() const { return pid_; }

 private:
  explicit ChromiumProcess(pid_t pid) : pid_(pid) {}
  bool endedWithin(int millis);

  pid_t pid_;
  std::string devtoolsURL_;
};

}  // namespace dorv::tray::chromium
