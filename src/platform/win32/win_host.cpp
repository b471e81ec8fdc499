#include "platform/host.h"
#include "platform/win32/device_tree.h"
#include "platform/win32/env.h"
#include "platform/win32/file_security.h"
#include "platform/win32/local_pipes.h"
#include "platform/win32/net_info.h"
#include "platform/win32/processes.h"
#include "platform/win32/registry.h"
#include "platform/win32/runner.h"
#include "platform/win32/service_control.h"
#include "platform/win32/service_host.h"
#include "platform/win32/sessions.h"
#include "platform/win32/sys_info.h"
#include "platform/win32/gui_shell.h"
#include "platform/win32/volumes.h"

namespace dorv::plat {

std::shared_ptr<Host> makeNativeHost() {
  auto h = std::make_shared<Host>();
  h->env = std::make_shared<win32::WinEnv>();
  h->sysInfo = std::make_shared<win32::WinSysInfo>();
  h->registry = std::make_shared<win32::WinRegistry>();
  h->services = std::make_shared<win32::WinServiceControl>();
  h->serviceHost = std::make_shared<win32::WinServiceHost>();
  h->deviceTree = std::make_shared<win32::WinDeviceTree>();
  h->volumes = std::make_shared<win32::WinVolumes>();
  h->runner = std::make_shared<win32::WinRunner>();
  h->processes = std::make_shared<win32::WinProcesses>();
  h->sessions = std::make_shared<win32::WinSessions>();
  h->pipes = std::make_shared<win32::WinLocalPipes>();
  h->files = std::make_shared<win32::WinFileSecurity>();
  h->net = std::make_shared<win32::WinNetInfo>();
  h->gui = std::make_shared<win32::WinGuiShell>();
  return h;
}

}  // namespace dorv::plat
