/*
 * Answers questions about logon sessions and process tokens, and starts programs on the desktop of
 * a logged-on user. Each method works from the session or process id it is given and keeps nothing
 * afterwards. Raw handles are handed to a Handle as soon as they are obtained, so the early error
 * returns release them.
 */
#include "platform/win32/sessions.h"

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "base/utf16_win32.h"
#include "platform/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/process_handle.h"

namespace dorv::plat::win32 {

std::optional<uint32_t> WinSessions::consoleSession() {
  DWORD session = ::WTSGetActiveConsoleSessionId();
  // Windows returns this value while no session is attached to the console, for example during a
  // switch between sessions.
  if (session == 0xFFFFFFFF) return std::nullopt;
  return static_cast<uint32_t>(session);
}

Result<uint32_t> WinSessions::sessionOfProcess(uint32_t pid) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) return lastWinError(fmt::format("session of process {}", pid));
  return static_cast<uint32_t>(session);
}

Result<bool> WinSessions::processInAdmins(uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return lastWinError(fmt::format("open process {}", pid));
  HANDLE raw = nullptr;
  // TOKEN_DUPLICATE is needed for the DuplicateToken call below, TOKEN_QUERY for reading the
  // token.
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw))
    return lastWinError(fmt::format("token of process {}", pid));
  Handle token(raw);
  // CheckTokenMembership wants an impersonation token.
  if (!::DuplicateToken(token.get(), SecurityIdentification, &raw))
    return lastWinError(fmt::format("token of process {}", pid));
  Handle identity(raw);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize))
    return lastWinError("Administrators group");
  BOOL member = FALSE;
  // Only an enabled group counts. An administrator's process running unelevated under UAC holds
  // the group as deny-only, so the answer for it is false.
  if (!::CheckTokenMembership(identity.get(), sid, &member))
    return lastWinError(fmt::format("group membership of process {}", pid));
  return member != FALSE;
}

Result<std::unique_ptr<ProcessHandle>> WinSessions::launchInSession(uint32_t session, const std::string& path,
                                                                    const std::vector<std::string>& args) {
  HANDLE raw = nullptr;
  // Windows grants this call only to a caller with the SE_TCB_NAME privilege, which LocalSystem
  // has, and it fails when nobody is logged on to the session.
  if (!::WTSQueryUserToken(session, &raw))
    return Error::wrap(fmt::format("no user in session {}", session), lastWinError("query user token"));
  Handle userToken(raw);
  if (!::DuplicateTokenEx(userToken.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &raw))
    return lastWinError(fmt::format("token of session {}", session));
  Handle primary(raw);
  void* environment = nullptr;
  // Without a block for the user the launch still goes ahead: a null environment makes the child
  // inherit this process's own.
  if (!::CreateEnvironmentBlock(&environment, primary.get(), FALSE)) environment = nullptr;
  // This names the interactive desktop, where the user can see the program's windows.
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW si{.cb = sizeof(STARTUPINFOW)};
  si.lpDesktop = desktop.data();
  // CreateProcessAsUserW may write to the command line, so it gets a mutable buffer.
  std::wstring cmdLine = widen(joinCommandLine(path, args));
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessAsUserW(primary.get(), widen(path).c_str(), cmdLine.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &si, &pi);
  // The code is read before the cleanup below, which could overwrite it.
  DWORD code = ::GetLastError();
  if (environment) ::DestroyEnvironmentBlock(environment);
  if (!ok) return winError(fmt::format("start {} in session {}", path, session), code);
  ::CloseHandle(pi.hThread);
  // The returned object takes over the process handle; the thread handle is of no further use.
  return std::unique_ptr<ProcessHandle>(std::make_unique<WinProcessHandle>(Handle(pi.hProcess), pi.dwProcessId));
}

}  // namespace dorv::plat::win32
