// A small program the Windows backend tests start: as a service, as a tool that sleeps, echoes
// its input or exits with a code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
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

}  // namespace

int main(int argc, char** argv) {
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
  std::fputs("usage: wine_helper service NAME | sleep MS | echo | streams | exit CODE\n", stderr);
  return 2;
}
