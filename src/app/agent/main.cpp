#include <iostream>

#include "app/agent/commands.h"
#include "app/agent/language.h"
#include "platform/console_text.h"

int main(int argc, char** argv) {
  using namespace dorv::app;
  dorv::plat::useUtf8Console();
  setRussian(chooseRussian(hostLanguageSources()));
  Console io{std::cin, std::cout, std::cerr};
  int code = dispatch(dorv::plat::programArguments(argc, argv), io);
  std::cout.flush();
  return code;
}
