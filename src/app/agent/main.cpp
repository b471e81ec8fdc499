#include <cstdlib>
#include <iostream>

#include "app/agent/commands.h"
#include "app/agent/language.h"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main(int argc, char** argv) {
  using namespace dorv::app;
  setRussian(chooseRussian({env("TENVO_LANG"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"), ""}));
  Console io{std::cin, std::cout, std::cerr};
  int code = dispatch(std::vector<std::string>(argv, argv + argc), io);
  std::cout.flush();
  return code;
}
