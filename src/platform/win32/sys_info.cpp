/*
 * Collects facts about the computer, the user's language settings and this process, reading them
 * afresh on each call. Version questions go through the reader passed to the constructor,
 * kernelVersion by default, while the rest ask Win32 directly. Methods that return a Result pass
 * the failure on; the others fall back to an empty, zero or false answer.
 */
#include "platform/win32/sys_info.h"

#include <windows.h>
#include <psapi.h>

#include <chrono>

#include "base/utf16_win32.h"
#include "platform/win32/handle.h"

namespace dorv::plat::win32 {

// RtlGetVersion tells the truth where GetVersionEx answers what the manifest promises.
Result<OSVERSIONINFOEXW> kernelVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // ntdll is loaded in every Windows process, so this takes no reference and there is nothing to
  // free.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  if (!fn) return Error::make("RtlGetVersion is not available");
  OSVERSIONINFOEXW info{};
  // The size has to be set before the call, since it tells the function that the longer EX record
  // is wanted.
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) != 0) return Error::make("RtlGetVersion failed");
  return info;
}

Result<OsVersion> WinSysInfo::osVersion() {
  auto info = readVersion_();
  if (!info) return info.error();
  return OsVersion{info->dwMajorVersion, info->dwMinorVersion, info->dwBuildNumber};
}

bool WinSysInfo::isWorkstation() {
  // An edition that cannot be read is not taken for a workstation, which would open the claim
  // to every session.
  auto info = readVersion_();
  return info && info->wProductType == VER_NT_WORKSTATION;
}

Result<std::string> WinSysInfo::hostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return lastWinError("computer name");
  // On success n no longer counts the terminating null, so it is the exact length.
  return narrow(std::wstring_view(buf, n));
}

std::string WinSysInfo::userDefaultLocaleName() {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH];
  int n = ::GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
  // Here the returned length includes the terminating null: "en-US" gives 6, of which 5 are kept.
  // Zero means failure and 1 an empty name, and both yield an empty string.
  return n > 1 ? narrow(std::wstring_view(buf, static_cast<size_t>(n - 1))) : std::string();
}

std::vector<std::string> WinSysInfo::userPreferredUiLanguages() {
  ULONG count = 0;
  ULONG chars = 0;
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &chars)) return {};
  std::wstring buf(chars, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &chars)) return {};
  std::vector<std::string> out;
  // The buffer holds null-terminated names followed by one more null. For "de-DE" and "en-US" that
  // is 13 characters: names start at 0 and 6, and the null at 12 ends the loop.
  for (size_t start = 0; start < buf.size() && buf[start] != L'\0';) {
    size_t end = buf.find(L'\0', start);
    out.push_back(narrow(std::wstring_view(buf).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

int64_t WinSysInfo::bootTimeUnix() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Both terms are cut to whole seconds, so repeated calls can differ by one, and setting the
  // clock moves the result. An uptime of 5999 ms subtracts 5.
  return now.count() - static_cast<int64_t>(::GetTickCount64() / 1000);
}

std::string WinSysInfo::decodeOem(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The first call only measures. The explicit length means the input needs no terminator, and n
  // of 0 on failure leads to an empty result.
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return narrow(wide);
}

bool WinSysInfo::stdoutIsConsole() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so output redirected to a file or pipe gives
  // false.
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

SelfStats WinSysInfo::selfStats() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return {};
  // The working set is all resident memory of the process, including code and stacks, not just the
  // heap.
  return {.heapBytes = pmc.WorkingSetSize};
}

bool WinSysInfo::namedMutexExists(std::string_view name) {
  // The mutex is opened but not acquired, and the handle is closed on return, so its owner is not
  // disturbed.
  Handle m(::OpenMutexW(SYNCHRONIZE, FALSE, widen(name).c_str()));
  // A mutex we may not open still exists.
  return m || ::GetLastError() == ERROR_ACCESS_DENIED;
}

Result<std::string> WinSysInfo::fileVersion(const std::string& path) {
  std::wstring wpath = widen(path);
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) return lastWinError(fmt::format("version of {}", path));
  std::vector<BYTE> data(size);
  if (!::GetFileVersionInfoW(wpath.c_str(), 0, size, data.data())) return lastWinError(fmt::format("version of {}", path));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The path "\\" selects the root block. On success fixed points into data, so data must stay
  // alive until the text is built.
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || len < sizeof *fixed)
    return Error::make(fmt::format("version of {}: no fixed version information", path));
  return fmt::format("{}.{}.{}.{}", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                     HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
}

}  // namespace dorv::plat::win32
