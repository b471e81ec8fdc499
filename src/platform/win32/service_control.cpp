/*
 * Carries out requests to the Windows service manager by opening a handle, making one or two Win32
 * calls on it and closing it again on return. Methods that act on an existing service go through
 * openService, which itself connects through openManager; create connects directly because there
 * is no service to open yet. No handle or other state survives a call, so each result reflects
 * what the manager knew at that moment. Neither start nor stop waits for the service to reach its
 * new state, so a caller that needs it has to poll query afterwards.
 */
#include "platform/win32/service_control.h"

#include <vector>

#include "base/utf16_win32.h"
#include "platform/win32/sc_handle.h"

namespace dorv::plat::win32 {

namespace {

// The two null arguments select the local computer and its active service database. A failure
// carries kScmUnavailable with the Win32 message as its cause, which keeps an unreachable manager
// apart from a problem with one service.
Result<ScHandle> openManager(DWORD access) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return Error::withCause(lastWinError("open the service control manager").message(), kScmUnavailable);
  return scm;
}

// Opens service `name` with `access`; errors keep the manager's code (1060: no such service).
Result<ScHandle> openService(std::string_view name, DWORD access) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm) return scm.error();
  // The service handle does not depend on the manager handle, so it stays usable after scm is
  // closed on return.
  ScHandle svc(::OpenServiceW(scm->get(), widen(name).c_str(), access));
  if (!svc) return lastWinError(fmt::format("open service {}", name));
  return svc;
}

}  // namespace

Result<ServiceStatus> WinServiceControl::query(std::string_view name) {
  auto svc = openService(name, SERVICE_QUERY_STATUS);
  if (!svc) return svc.error();
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(svc->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
    return lastWinError(fmt::format("query service {}", name));
  ServiceStatus out;
  // The cast needs ServiceState to use the same numbers as the SERVICE_* state constants.
  out.state = static_cast<ServiceState>(st.dwCurrentState);
  // A service that reports its own code sets dwWin32ExitCode to 1066 and puts the code in the
  // other field. With 1066 and 3 the result is 3; with 1067 and 0 it is 1067.
  out.exitCode = st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st.dwServiceSpecificExitCode : st.dwWin32ExitCode;
  // The manager gives 0 here when the service has no running process.
  out.pid = st.dwProcessId;
  return out;
}

Error WinServiceControl::create(const ServiceSettings& settings) {
  auto scm = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm) return scm.error();
  std::wstring name = widen(settings.name);
  // SERVICE_ALL_ACCESS includes the right to change the configuration, which the description call
  // below needs on this same handle.
  ScHandle svc(::CreateServiceW(scm->get(), name.c_str(), widen(settings.display).c_str(), SERVICE_ALL_ACCESS,
                                static_cast<DWORD>(settings.type), static_cast<DWORD>(settings.start),
                                static_cast<DWORD>(settings.errorControl), widen(settings.binaryPath).c_str(), nullptr,
                                nullptr, nullptr, nullptr /* LocalSystem */, nullptr));
  if (!svc) return lastWinError(fmt::format("create service {}", settings.name));
  // The description can only be set once the service exists, so an error from this step comes back
  // with the service already registered.
  if (!settings.description.empty()) {
    std::wstring text = widen(settings.description);
    // lpDescription is a pointer to non-const text, hence the local copy, which has to outlive the
    // call.
    SERVICE_DESCRIPTIONW desc{.lpDescription = text.data()};
    if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc))
      return lastWinError(fmt::format("describe service {}", settings.name));
  }
  return {};
}

Error WinServiceControl::setRecovery(std::string_view name, const RecoveryActions& actions) {
  // Restart actions need the right to start the service as well.
  auto svc = openService(name, SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!svc) return svc.error();
  // The n-th failure uses the n-th entry, and failures past the end repeat the last one. Delays of
  // 5000 and 10000 restart after 5 seconds, then after 10 seconds from the second failure on.
  std::vector<SC_ACTION> steps;
  for (auto delay : actions.restartDelays)
    steps.push_back({.Type = SC_ACTION_RESTART, .Delay = static_cast<DWORD>(delay.count())});
  SERVICE_FAILURE_ACTIONSW fa{};
  // Windows reads the reset period in seconds but the delays above in milliseconds; count() passes
  // both numbers on unconverted.
  fa.dwResetPeriod = static_cast<DWORD>(actions.resetPeriod.count());
  fa.cActions = static_cast<DWORD>(steps.size());
  fa.lpsaActions = steps.data();
  if (!::ChangeServiceConfig2W(svc->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return lastWinError(fmt::format("set recovery actions of service {}", name));
  return {};
}

Error WinServiceControl::remove(std::string_view name) {
  auto svc = openService(name, DELETE);
  if (!svc) return svc.error();
  // This only marks the service for deletion. The manager drops the entry once the service has
  // stopped and every open handle to it is closed, and until then the name cannot be created
  // again.
  if (!::DeleteService(svc->get())) return lastWinError(fmt::format("delete service {}", name));
  return {};
}

Error WinServiceControl::start(std::string_view name) {
  auto svc = openService(name, SERVICE_START);
  if (!svc) return svc.error();
  if (!::StartServiceW(svc->get(), 0, nullptr)) return lastWinError(fmt::format("start service {}", name));
  return {};
}

Error WinServiceControl::stop(std::string_view name) {
  auto svc = openService(name, SERVICE_STOP);
  if (!svc) return svc.error();
  SERVICE_STATUS st{};
  // ControlService insists on a status buffer even though nothing here reads it. Stopping a
  // service that is not running is an error, not a silent success.
  if (!::ControlService(svc->get(), SERVICE_CONTROL_STOP, &st))
    return lastWinError(fmt::format("stop service {}", name));
  return {};
}

Result<ServiceConfig> WinServiceControl::config(std::string_view name) {
  auto svc = openService(name, SERVICE_QUERY_CONFIG);
  if (!svc) return svc.error();
  // This first call is expected to fail; it is made only to learn the size in bytes, so its result
  // is ignored.
  DWORD needed = 0;
  ::QueryServiceConfigW(svc->get(), nullptr, 0, &needed);
  // QUERY_SERVICE_CONFIGW holds pointers, so the buffer keeps their alignment.
  std::vector<unsigned long long> buf(needed / sizeof(unsigned long long) + 1);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  // The division rounds down and the extra element makes up for it: 300 bytes give 38 elements, or
  // 304 bytes. If the size call left needed at 0, the single element is too small and this call
  // reports the error.
  if (!::QueryServiceConfigW(svc->get(), qc, static_cast<DWORD>(buf.size() * sizeof buf[0]), &needed))
    return lastWinError(fmt::format("query configuration of service {}", name));
  ServiceConfig out;
  // The mask drops modifier bits, so an interactive own-process service, 0x110, becomes 0x10. A
  // type with neither bit becomes 0.
  out.type = static_cast<ServiceType>(qc->dwServiceType & (SERVICE_KERNEL_DRIVER | SERVICE_WIN32_OWN_PROCESS));
  out.start = static_cast<StartType>(qc->dwStartType);
  // The string pointers lead into buf, so the text is converted to owned strings before buf goes
  // away.
  out.binaryPath = qc->lpBinaryPathName ? narrow(qc->lpBinaryPathName) : "";
  out.display = qc->lpDisplayName ? narrow(qc->lpDisplayName) : "";
  return out;
}

// An absent argument leaves that setting as it is: SERVICE_NO_CHANGE does so for numbers and a
// null pointer for strings. A present but empty binaryPath still counts as a value and is passed
// on.
Error WinServiceControl::setConfig(std::string_view name, std::optional<StartType> start,
                                   std::optional<std::string> binaryPath) {
  auto svc = openService(name, SERVICE_CHANGE_CONFIG);
  if (!svc) return svc.error();
  std::wstring path = binaryPath ? widen(*binaryPath) : std::wstring();
  if (!::ChangeServiceConfigW(svc->get(), SERVICE_NO_CHANGE, start ? static_cast<DWORD>(*start) : SERVICE_NO_CHANGE,
                              SERVICE_NO_CHANGE, binaryPath ? path.c_str() : nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr))
    return lastWinError(fmt::format("change configuration of service {}", name));
  return {};
}

}  // namespace dorv::plat::win32
