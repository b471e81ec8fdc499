#include "platform/win32/service_host.h"

#include <windows.h>
#include <tlhelp32.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/utf16_win32.h"

namespace dorv::plat::win32 {

namespace {

// The stop wait the agent promises the manager while it drains.
constexpr DWORD kStopWaitHintMs = 20000;

// ServiceMain and the control handler get no pointer of ours from the dispatcher, so the one
// running service lives here.
struct Running {
  std::wstring name;
  ServiceHost::Body body;
  std::promise<int> result;
  Context stop = Context::background().withCancel();
  std::mutex mu;
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkpoint = 0;
};
Running* running = nullptr;

void report(ServiceState state, DWORD exitCode = NO_ERROR) {
  std::lock_guard lock(running->mu);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(state);
  bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
  st.dwControlsAccepted = state == ServiceState::Running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exitCode;
  st.dwCheckPoint = pending ? ++running->checkpoint : 0;
  st.dwWaitHint = pending ? kStopWaitHintMs : 0;
  ::SetServiceStatus(running->status, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(ServiceState::StopPending);
      running->stop.cancel();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  running->status = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), onControl, nullptr);
  if (!running->status) {
    running->result.set_value(1);
    return;
  }
  report(ServiceState::StartPending);
  int code = running->body(running->stop, [](ServiceState s) { report(s); });
  // A failure leaves the service without a "stopped" report, so the manager's recovery actions
  // restart it once the process has ended with the code.
  if (code == 0) report(ServiceState::Stopped);
  running->result.set_value(code);
}

Result<std::string> parentExeName() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return lastWinError("process snapshot");
  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{.dwSize = sizeof(PROCESSENTRY32W)};
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  std::string name;
  e.dwSize = sizeof(PROCESSENTRY32W);
  for (BOOL ok = ::Process32FirstW(snap, &e); ok && parent != 0; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) name = narrow(e.szExeFile);
  ::CloseHandle(snap);
  return name;
}

}  // namespace

bool WinServiceHost::startedByScm() {
  auto parent = parentExeName();
  return parent && equalFold(*parent, "services.exe");
}

Result<int> WinServiceHost::runService(std::string_view name, Body body) {
  if (running) return Error::make("a service already runs in this process");
  auto state = std::make_unique<Running>();
  state->name = widen(name);
  state->body = std::move(body);
  std::future<int> result = state->result.get_future();
  running = state.get();

  // The dispatcher returns only once the service reports "stopped"; a failing service never
  // does, so it waits on a thread of its own and the body's result decides.
  auto dispatcherDone = std::make_shared<std::promise<Error>>();
  std::future<Error> dispatcherEnd = dispatcherDone->get_future();
  std::thread dispatcher([dispatcherDone, serviceName = state->name]() mutable {
    SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
    dispatcherDone->set_value(::StartServiceCtrlDispatcherW(table) ? Error() : lastWinError("service dispatcher"));
  });

  for (;;) {
    if (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
      int code = result.get();
      if (code == 0) {
        dispatcher.join();
        running = nullptr;
      } else {
        // The process ends with `code` while the dispatcher still waits; the state stays alive
        // for it until then.
        dispatcher.detach();
        state.release();
      }
      return code;
    }
    if (dispatcherEnd.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      dispatcher.join();
      running = nullptr;
      Error err = dispatcherEnd.get();
      // The dispatcher can return before the body only when it could not connect.
      if (err) return err;
      return result.get();
    }
  }
}

}  // namespace dorv::plat::win32
