/*
 * Reads environment variables, the program path and standard folders from Windows, and runs
 * callbacks on console interrupts. Callbacks are shared by the whole process: onInterrupt adds
 * them under a mutex, and onConsoleEvent runs them on another thread.
 */
#include "platform/win32/env.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "base/utf16_win32.h"

namespace dorv::plat::win32 {

namespace {

std::mutex handlersMu;
std::vector<std::function<void()>> handlers;

// Runs on a thread Windows starts for the event; returning TRUE for a close event still ends
// the process a few seconds later, which gives the handlers that time.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::vector<std::function<void()>> copy;
      {
        std::lock_guard lock(handlersMu);
        // Run from a copy, outside the lock, so a handler may itself call onInterrupt without
        // deadlock.
        copy = handlers;
      }
      for (auto& fn : copy) fn();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

std::optional<std::string> WinEnv::getenv(std::string_view name) {
  std::wstring wname = widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Zero means either unset or empty; the last error, cleared beforehand, tells which.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  // This time the count excludes the terminator, so the resize trims it.
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

Result<std::string> WinEnv::exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastWinError("own program path");
    // A full buffer means the path was cut off, so it is doubled, from 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string WinEnv::tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::wstring dir(buf, n);
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();  // "C:\" keeps its separator
  return narrow(dir);
}

Result<std::string> WinEnv::userConfigDir() {
  auto appData = getenv("APPDATA");
  if (!appData || appData->empty()) return Error::make("%APPDATA% is not defined");
  return *appData;
}

void WinEnv::onInterrupt(std::function<void()> fn) {
  std::lock_guard lock(handlersMu);
  // Windows is told once, with the first callback; registering again would run them all twice.
  if (handlers.empty()) ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  handlers.push_back(std::move(fn));
}

}  // namespace dorv::plat::win32
