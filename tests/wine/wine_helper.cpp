// A small program the Windows backend tests start: as a service, as a tool that sleeps, echoes
// its input, exits with a code or reports a service's exit code; copied to
// System32\netsh.exe it plays netsh's firewall rules.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "platform/host.h"

namespace {

int runAsService(const std::string& name) {
  auto code = dorv::plat::host().serviceHost->runService(name, [](const dorv::Context& stop, const auto& report) {
    report(dorv::plat::ServiceState::Running);
    while (!stop.done()) ::Sleep(20);
    return 0;
  });
  return code ? *code : 1;
}

// netsh's firewall rules kept in rules.txt beside the program; every raw command line is added
// to netsh.log there. "set rule" fails for a rule that does not exist, as netsh's does.
int playNetsh(const std::string& self) {
  const std::string dir = self.substr(0, self.find_last_of("\\/") + 1);
  const std::string line = ::GetCommandLineA();
  std::ofstream(dir + "netsh.log", std::ios::app) << line << "\n";
  std::set<std::string> rules;
  {
    std::ifstream in(dir + "rules.txt");
    for (std::string name; std::getline(in, name);) rules.insert(name);
  }
  const size_t at = line.find(" rule name=");
  if (at == std::string::npos) return 1;
  const size_t start = at + 11;
  const std::string name = line.substr(start, line.find(' ', start) - start);
  const std::string verb = line.substr(line.rfind(' ', at - 1) + 1, at - line.rfind(' ', at - 1) - 1);
  const bool known = rules.count(name) > 0;
  if (verb == "add") rules.insert(name);
  if (verb == "delete") rules.erase(name);
  std::ofstream out(dir + "rules.txt", std::ios::trunc);
  for (const auto& r : rules) out << r << "\n";
  if (verb == "add") return 0;
  if (known) return 0;
  std::fputs("No rules match the specified criteria.\n", stdout);
  return 1;
}

// The process of the running service `name`, opened to wait for it, or null.
HANDLE serviceProcess(const std::string& name) {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return nullptr;
  HANDLE process = nullptr;
  if (SC_HANDLE service = ::OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                               &needed) &&
        status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0) {
      process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return process;
}

// Prints "watching" once it holds the running service's process, then the process's exit code
// once it ends, all within `seconds`. The service manager is the process's parent, so nothing
// else learns its code.
int reportExitCode(const std::string& service, const std::string& seconds) {
  const ULONGLONG until = ::GetTickCount64() + std::stoull(seconds) * 1000;
  HANDLE process = serviceProcess(service);
  if (!process) {
    std::fputs("the service does not run\n", stderr);
    return 1;
  }
  std::puts("watching");
  std::fflush(stdout);
  const ULONGLONG now = ::GetTickCount64();
  DWORD code = 0;
  const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(until > now ? until - now : 0)) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  if (!ended) {
    std::fputs("still running\n", stderr);
    return 1;
  }
  std::printf("%lu\n", code);
  return 0;
}

bool calledAs(std::string self, const char* name) {
  std::transform(self.begin(), self.end(), self.begin(), [](unsigned char c) { return std::tolower(c); });
  return self.size() >= std::strlen(name) && self.compare(self.size() - std::strlen(name), std::string::npos, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && calledAs(argv[0], "netsh.exe")) return playNetsh(argv[0]);
  std::string mode = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "service") return runAsService(arg);
  if (mode == "sleep") {
    ::Sleep(static_cast<DWORD>(std::stoul(arg)));
    return 0;
  }
  if (mode == "echo") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == "streams") {
    std::fputs("to out\n", stdout);
    std::fflush(stdout);
    std::fputs("to err\n", stderr);
    return 0;
  }
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "exit-code" && argc > 3) return reportExitCode(arg, argv[3]);
  std::fputs("usage: wine_helper service NAME | sleep MS | echo | streams | exit CODE | exit-code SERVICE SECONDS\n",
             stderr);
  return 2;
}
