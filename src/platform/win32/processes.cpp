/*
 * Lists, opens and starts Windows processes, and implements the handle object that opening and
 * starting return. That object owns the process handle, and its methods query, wait on or end the
 * process through it. Failed Win32 calls become errors that mostly name the process id or path.
 */
#include "platform/win32/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include "base/utf16_win32.h"
#include "platform/command_line.h"
#include "platform/win32/process_handle.h"

namespace dorv::plat::win32 {

namespace {

// FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is this many of them later.
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

}  // namespace

Result<std::string> WinProcessHandle::imagePath() {
  std::wstring buf(32768, L'\0');
  // n goes in as the capacity and comes out as the length without the terminator, hence the resize
  // below.
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process_.get(), 0, buf.data(), &n))
    return lastWinError(fmt::format("image of process {}", pid_));
  buf.resize(n);
  return narrow(buf);
}

Result<std::chrono::system_clock::time_point> WinProcessHandle::creationTime() {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(process_.get(), &created, &ended, &kernel, &user))
    return lastWinError(fmt::format("times of process {}", pid_));
  // The two 32-bit halves form one count of 100 ns steps. A count 10,000,000 above the epoch
  // constant gives 1,000,000 microseconds, one second into 1970.
  uint64_t ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  auto sinceEpoch = std::chrono::microseconds((ticks - kUnixEpochIn100ns) / 10);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

// A timeout is the answer false, not an error; only a failed wait is an error.
Result<bool> WinProcessHandle::wait(std::chrono::milliseconds timeout) {
  switch (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count()))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return lastWinError(fmt::format("wait for process {}", pid_));
  }
}

// The zero timeout makes this a poll. A failed wait also reads as not exited.
bool WinProcessHandle::exited() { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

// Windows may still be ending the process when this returns; wait tells when it is over.
Error WinProcessHandle::terminate(uint32_t exitCode) {
  if (!::TerminateProcess(process_.get(), exitCode)) return lastWinError(fmt::format("end process {}", pid_));
  return {};
}

Result<std::vector<ProcessEntry>> WinProcesses::snapshot() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return lastWinError("process snapshot");
  std::vector<ProcessEntry> out;
  // Process32FirstW fails unless dwSize is set beforehand.
  PROCESSENTRY32W e{.dwSize = sizeof(PROCESSENTRY32W)};
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e))
    out.push_back({.pid = e.th32ProcessID, .exeName = narrow(e.szExeFile)});
  return out;
}

Result<std::unique_ptr<ProcessHandle>> WinProcesses::open(uint32_t pid) {
  // The rights match the handle's methods: the query right for path and times, SYNCHRONIZE for
  // waiting, PROCESS_TERMINATE for ending. If one is refused, the whole open fails.
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  if (!h) return lastWinError(fmt::format("open process {}", pid));
  return std::unique_ptr<ProcessHandle>(std::make_unique<WinProcessHandle>(std::move(h), pid));
}

Result<uint32_t> WinProcesses::sessionOf(uint32_t pid) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) return lastWinError(fmt::format("session of process {}", pid));
  return static_cast<uint32_t>(session);
}

Result<std::unique_ptr<ProcessHandle>> WinProcesses::launch(const std::string& path,
                                                            const std::vector<std::string>& args) {
  // CreateProcessW may write into the command line, so it needs a mutable buffer of its own.
  std::wstring cmdLine = widen(joinCommandLine(path, args));
  STARTUPINFOW si{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(widen(path).c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return lastWinError(fmt::format("start {}", path));
  ::CloseHandle(pi.hThread);
  // The process handle passes to the returned object; the thread handle is not needed and was
  // closed above.
  return std::unique_ptr<ProcessHandle>(std::make_unique<WinProcessHandle>(Handle(pi.hProcess), pi.dwProcessId));
}

}  // namespace dorv::plat::win32
