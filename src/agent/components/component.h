#pragma once

// A component the keeper keeps installed, and the few Windows facts it asks for. Steps are
// blocking calls (tool runs, registry and file reads); the keeper offloads them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"

namespace dorv::agent {

// Windows installer exit code 1618: another installation runs; the try does not count.
extern const Error kInstallerBusy;   // "INSTALLER_BUSY"
// Exit code 3010, or the installer's log saying so.
extern const Error kRebootRequired;  // "REBOOT_REQUIRED"

struct Component {
  std::string name;    // the key in components.json
  std::string pkg;     // package file name under the server's /dl/
  std::string sha256;  // the package's pin, 64 lower-case hex characters
  bool usb = false;    // installing disturbs USB devices for a moment

  std::function<Error(const Context&)> check;  // no error: installed and working
  std::function<Error(const Context&, const std::string& package, bool force)> install;
  // Optional steps; an empty function is a step the component does not have.
  std::function<std::string()> foreign;  // another product's copy, as "name version"
  std::function<std::string()> damaged;  // installed files that differ from the pins
  std::function<Error(const Context&)> stop;
  std::function<Error(const Context&)> start;
  std::function<Task<void>(Context)> tidy;
};

using Catalogue = std::vector<Component>;

// What the keeper asks Windows. Blocking calls.
class HostSignals {
 public:
  virtual ~HostSignals() = default;
  // The product installer's stamp; empty when absent.
  virtual std::string installationStamp() = 0;
  virtual bool restartPending() = 0;
  // A Windows installer session runs.
  virtual bool installerBusy() = 0;
  // Unix seconds.
  virtual int64_t bootTime() = 0;
};

// The computer's own, through the platform host.
std::shared_ptr<HostSignals> nativeHostSignals();

}  // namespace dorv::agent
