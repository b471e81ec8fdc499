#pragma once

// The platform seam: everything Windows-only is reached through these interfaces. A
// process-wide Host hands them out; `win32/` implements them on Windows and `sim/` on a
// simulated Windows host (see docs/simulated-host.md). Tests swap in their own with ScopedHost.

#include <memory>

#include "platform/device_tree.h"
#include "platform/env.h"
#include "platform/file_security.h"
#include "platform/gui_shell.h"
#include "platform/local_pipe.h"
#include "platform/net_info.h"
#include "platform/process_runner.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/service_host.h"
#include "platform/sessions.h"
#include "platform/sys_info.h"
#include "platform/volumes.h"
#include "platform/win_errors.h"

namespace dorv::plat {

struct Host {
  std::shared_ptr<Env> env;
  std::shared_ptr<SysInfo> sysInfo;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ServiceControl> services;
  std::shared_ptr<ServiceHost> serviceHost;
  std::shared_ptr<DeviceTree> deviceTree;
  std::shared_ptr<Volumes> volumes;
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<Processes> processes;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<LocalPipes> pipes;
  std::shared_ptr<FileSecurity> files;
  std::shared_ptr<NetInfo> net;
  std::shared_ptr<GuiShell> gui;  // the tray program's windowing
};

// The backend this program was built with (defined by win32/ or sim/).
std::shared_ptr<Host> makeNativeHost();

// The current host: the native one until something else is set. Thread-safe.
std::shared_ptr<Host> currentHost();
inline Host& host() { return *currentHost(); }
void setHost(std::shared_ptr<Host> h);

// Sets a host for the lifetime of the object and puts the previous one back.
class ScopedHost {
 public:
  explicit ScopedHost(std::shared_ptr<Host> h) : previous_(currentHost()) { setHost(std::move(h)); }
  ~ScopedHost() { setHost(previous_); }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  std::shared_ptr<Host> previous_;
};

}  // namespace dorv::plat
