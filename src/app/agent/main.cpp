/*
 * Settles the console language, hands the arguments to dispatch and returns its code after
 * flushing standard output.
 */
#include <iostream>

#include "app/agent/commands.h"
#include "app/agent/language.h"

int main(int argc, char** argv) {
  using namespace dorv::app;
  setRussian(chooseRussian(hostLanguageSources()));
  Console io{std::cin, std::cout, std::cerr};
  int code = dispatch(std::vector<std::string>(argv, argv + argc), io);
  std::cout.flush();
  return code;
}
